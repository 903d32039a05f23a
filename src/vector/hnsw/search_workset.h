// Per-thread query buffers of the HNSW layer search.
//
// Every layer search needs a visited set, a frontier (nearest first), a
// bounded result set (worst on top), a neighbour list and scratch arrays.
// Each thread keeps one reusable `SearchWorkset` in the thread-local
// `QUERY_WORKSET`, created empty on the thread's first search and freed when
// the thread exits. A search borrows it through `with_workset`, which resets
// it in constant time, so a warm thread searches without allocating buffers.
//
// The workset also owns the two decisions that shape the beam search:
// admission (`consider`) and stopping (`should_stop`); the loop itself lives
// in layer_search.h.
//
// Thread safety: a workset is never shared; `with_workset` hands out the
// calling thread's own. Starting a search from inside a search on the same
// thread (from a filter predicate, say) is a programming error and throws
// `InvariantViolation`; the outer borrow stays intact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/vector/hnsw/candidate.h"
#include "src/vector/hnsw/candidate_heap.h"

namespace quorvex::hnsw {

// An allocator whose value-initialisation leaves the element as it is, so a
// list that is sized first and written after pays no zeroing pass.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };

  UninitializedAllocator() = default;
  template <class U>
  explicit UninitializedAllocator(const UninitializedAllocator<U>& /*other*/) {}

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// The node ids a layer search lists for evaluation.
using NeighborList = std::vector<std::uint32_t, UninitializedAllocator<std::uint32_t>>;

// Generation-stamped visited set over node ids. A node is visited exactly
// when its id is below the stamp list's length and its stamp equals the
// current generation; stamp 0 never means visited.
class VisitedList {
 public:
  // Starts a new search: one increment, except when the generation wraps to
  // 0, where every stamp is zeroed and the generation restarts at 1.
  void clear();
  [[nodiscard]] bool contains(std::uint32_t id) const {
    return id < visited_.size() && visited_[id] == generation_;
  }
  // `contains` without a branch: for an id past the stamps the load reads
  // the first stamp and its answer is masked off, instead of a branch that
  // skips the load, so a caller filtering a list of ids pays no
  // misprediction per id.
  [[nodiscard]] bool contains_branchless(std::uint32_t id) const {
    if (visited_.empty()) return false;
    const bool inside = id < visited_.size();
    const std::uint32_t stamp = visited_[inside ? id : 0];
    return inside & (stamp == generation_);
  }
  // Grows the stamp list (zero stamps, amortised doubling) when id is beyond
  // its end, then stamps id.
  void insert(std::uint32_t id) {
    if (id >= visited_.size()) [[unlikely]] grow_to_cover(id);
    visited_[id] = generation_;
  }
  // Grows the stamp list (zero stamps, amortised doubling) to cover every
  // id below count, so that a loop over such ids may read their stamps
  // without a bounds check.
  void cover(std::size_t count) {
    if (count > visited_.size()) [[unlikely]] grow_to_cover(static_cast<std::uint32_t>(count - 1));
  }
  // The stamps, one per covered id: a loop that keeps them and the
  // generation in registers does not reload them after every store of an id.
  [[nodiscard]] const std::uint32_t* stamps() const { return visited_.data(); }
  // The same stamps for a loop over covered ids that marks them itself; an id is
  // marked by storing `generation()` in its stamp.
  [[nodiscard]] std::uint32_t* stamps_to_mark() { return visited_.data(); }
  // Cache hint for the stamp of id; no effect on state or results.
  void prefetch(std::uint32_t id) const {
    if (id < visited_.size()) __builtin_prefetch(&visited_[id], 0, 3);
  }

  [[nodiscard]] std::uint32_t generation() const { return generation_; }
  [[nodiscard]] std::size_t size() const { return visited_.size(); }
  // Lets tests reach the wrap-around without 2^32 searches.
  void set_generation_for_testing(std::uint32_t generation) { generation_ = generation; }

 private:
  void grow_to_cover(std::uint32_t id);

  std::vector<std::uint32_t> visited_;
  std::uint32_t generation_ = 1;
};

// The buffers of one layer search plus its admission and stopping rules.
// Capacities only grow; lengths are reset at the start of the next search.
class SearchWorkset {
 public:
  // Starts a new search: resets the visited set and empties `frontier`,
  // `accepted` and `finalized`, keeping their capacity. `neighbors` is
  // emptied by whoever fills it; `batch_distances` keeps its contents.
  void clear();

  // The visited set and the neighbour list together, so a collector can mark
  // entry points visited while it writes the entry list.
  std::pair<VisitedList&, NeighborList&> entry_buffers() {
    return {visited_, neighbors_};
  }
  [[nodiscard]] const VisitedList& visited() const { return visited_; }

  // Moves the neighbour list out, leaving an empty one in its place.
  NeighborList take_neighbors() { return std::exchange(neighbors_, {}); }
  // Empties `list` and puts it back, keeping its capacity.
  void restore_neighbors(NeighborList list) {
    list.clear();
    neighbors_ = std::move(list);
  }
  std::vector<float> take_batch_distances() { return std::exchange(batch_distances_, {}); }
  // Puts the list back unchanged, length included.
  void restore_batch_distances(std::vector<float> list) { batch_distances_ = std::move(list); }

  // Pushes onto `frontier` and `accepted`; `accepted` is not bounded here.
  // This, `pop_frontier`, `should_stop`, `record_visited` and `consider` are
  // forced in line: the search loop calls them once per listed or evaluated
  // node, and the compiler's growth limit would leave some of them as calls.
  [[gnu::always_inline]] void seed(Candidate candidate) {
    const RankedCandidate ranked = RankedCandidate::of(candidate);
    frontier_.push(ranked);
    accepted_.push(ranked);
  }
  // The nearest candidate of `frontier` (full candidate order), if any.
  [[gnu::always_inline]] std::optional<Candidate> pop_frontier() {
    if (frontier_.empty()) return std::nullopt;
    const Candidate nearest = frontier_.top().candidate();
    frontier_.pop();
    return nearest;
  }
  // True exactly when `accepted` is not empty and current is farther than
  // its worst member (distance alone, NaN above every number).
  [[nodiscard]] [[gnu::always_inline]] bool should_stop(Candidate current) const {
    return !accepted_.empty() &&
           candidate_distance_key(current.distance) > accepted_.top().distance_key();
  }
  // False when the node was already visited; otherwise marks it.
  [[gnu::always_inline]] bool record_visited(std::uint32_t node_id) {
    if (visited_.contains(node_id)) return false;
    visited_.insert(node_id);
    return true;
  }
  void prefetch_visited(std::uint32_t node_id) const { visited_.prefetch(node_id); }
  // The visited set's stamps, for a loop over ids it covers that marks them
  // itself (see `VisitedList::stamps_to_mark`).
  [[nodiscard]] std::uint32_t* stamps_to_mark() { return visited_.stamps_to_mark(); }

  // Admits the candidate when `accepted` is empty, when it is closer than the
  // worst accepted one, or when fewer than ef are held; an admitted one goes
  // onto both heaps, and if more than ef are then held the worst (largest
  // distance, then largest id) leaves `accepted`.
  [[gnu::always_inline]] void consider(Candidate candidate, std::size_t ef) {
    const RankedCandidate ranked = RankedCandidate::of(candidate);
    if (accepted_.size() < ef) {
      frontier_.push(ranked);
      accepted_.push(ranked);
      return;
    }
    if (accepted_.empty()) {
      // ef 0: admitted, and at once the worst of a set above ef.
      frontier_.push(ranked);
      return;
    }
    if (ranked.distance_key() >= accepted_.top().distance_key()) return;
    frontier_.push(ranked);
    // Strictly closer than the top, so the top is the worst of the set with
    // the candidate in it: the one that leaves.
    accepted_.replace_top(ranked);
  }

  // Moves `accepted` into `finalized_` and leaves there the min(result_limit,
  // n) nearest, ascending by distance (selection first when n > 4·take).
  // `accepted` ends empty; result_limit 0 or an empty `accepted` leaves
  // everything as it is and yields an empty range.
  void finalize_in_place(std::size_t result_limit);
  // `finalize_in_place`, then a new list of (node id, distance) pairs.
  std::vector<std::pair<std::uint32_t, float>> finalize(std::size_t result_limit);
  // The output of the last `finalize_in_place`, valid until the next clear.
  [[nodiscard]] const std::vector<Candidate>& finalized() const { return finalized_; }
  // The same, for a caller that re-measures and reorders it in place.
  [[nodiscard]] std::span<Candidate> finalized_mutable() { return finalized_; }

  [[nodiscard]] std::size_t accepted_size() const { return accepted_.size(); }
  [[nodiscard]] std::size_t frontier_size() const { return frontier_.size(); }
  // The nearest candidate of `frontier`, the next to be popped unless a
  // nearer one comes first; `frontier` must not be empty.
  [[nodiscard]] Candidate frontier_top() const { return frontier_.top().candidate(); }
  // Worst accepted candidate; `accepted` must not be empty.
  [[nodiscard]] Candidate accepted_top() const { return accepted_.top().candidate(); }

 private:
  VisitedList visited_;
  CandidateHeap</*NEAREST_ON_TOP=*/true> frontier_;
  CandidateHeap</*NEAREST_ON_TOP=*/false> accepted_;
  NeighborList neighbors_;
  std::vector<Candidate> finalized_;
  std::vector<float> batch_distances_;
};

namespace detail {

// Borrow of the calling thread's `QUERY_WORKSET`, created on first use.
// Throws InvariantViolation when the thread already holds the borrow.
class WorksetBorrow {
 public:
  WorksetBorrow();
  ~WorksetBorrow();
  WorksetBorrow(const WorksetBorrow&) = delete;
  WorksetBorrow& operator=(const WorksetBorrow&) = delete;
  SearchWorkset& get() { return *workset_; }

 private:
  SearchWorkset* workset_;
};

}  // namespace detail

// Borrows the calling thread's workset, clears it, runs f on it and releases
// the borrow, also when f throws. Nested use on one thread throws
// InvariantViolation ("Search workset is already borrowed on this thread").
template <class F>
decltype(auto) with_workset(F&& f) {
  detail::WorksetBorrow borrow;
  borrow.get().clear();
  return std::forward<F>(f)(borrow.get());
}

}  // namespace quorvex::hnsw
