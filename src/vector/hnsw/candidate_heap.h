// `CandidateHeap`: the binary heap behind a layer search's frontier and
// result set.
//
// Each entry carries its place in the candidate order as one integer
// (`candidate_rank`), so a sift step compares two integers and picks the
// child without a branch; the float order would test both sides for NaN at
// every step. The order is strict between candidates with different node
// ids, so which candidate is on top never depends on the heap's layout: it
// is the same as under `std::push_heap` / `std::pop_heap` with
// `CandidateLess`.
//
// Thread safety: none; each heap belongs to one workset.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "src/vector/hnsw/candidate.h"

namespace quorvex::hnsw {

// A candidate with its rank; the distance is kept as given (sign of zero and
// NaN payload included), the node id is the rank's low half.
struct RankedCandidate {
  std::uint64_t rank = 0;
  float distance = 0.0f;

  [[nodiscard]] static RankedCandidate of(Candidate c) { return {candidate_rank(c), c.distance}; }
  [[nodiscard]] Candidate candidate() const {
    return {distance, static_cast<std::uint32_t>(rank)};
  }
  // The distance part of the rank: compares as `distance_less` does.
  [[nodiscard]] std::uint32_t distance_key() const { return static_cast<std::uint32_t>(rank >> 32); }
};

// NEAREST_ON_TOP: the smallest rank is on top (the frontier); otherwise the
// largest (the result set, worst first). Capacity only grows.
template <bool NEAREST_ON_TOP>
class CandidateHeap {
 public:
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // Precondition: not empty.
  [[nodiscard]] const RankedCandidate& top() const { return slots_[0]; }

  [[gnu::always_inline]] void push(RankedCandidate c) {
    if (size_ == slots_.size()) [[unlikely]] grow();
    RankedCandidate* const a = slots_.data();
    std::size_t hole = size_++;
    while (hole > 0) {
      const std::size_t parent = (hole - 1) / 2;
      if (!above(c.rank, a[parent].rank)) break;
      a[hole] = a[parent];
      hole = parent;
    }
    a[hole] = c;
  }

  // Removes the top. Precondition: not empty.
  [[gnu::always_inline]] void pop() {
    const RankedCandidate last = slots_[--size_];
    if (size_ != 0) sift_down(last);
  }

  // Removes the top and inserts c: one pass instead of a push and a pop.
  // Precondition: not empty.
  [[gnu::always_inline]] void replace_top(RankedCandidate c) { sift_down(c); }

  // The entries in no particular order, for the caller to sort or select.
  [[nodiscard]] std::span<RankedCandidate> items() { return {slots_.data(), size_}; }

 private:
  static bool above(std::uint64_t a, std::uint64_t b) { return NEAREST_ON_TOP ? a < b : a > b; }

  // Fills the hole at the root with c, moving up the child that belongs
  // above it while there is one.
  [[gnu::always_inline]] void sift_down(RankedCandidate c) {
    RankedCandidate* const a = slots_.data();
    const std::size_t n = size_;
    std::size_t hole = 0;
    std::size_t child = 1;
    while (child + 1 < n) {
      // The compare's result as an index step, so the choice between two
      // children costs no mispredicted branch.
      child += static_cast<std::size_t>(above(a[child + 1].rank, a[child].rank));
      if (!above(a[child].rank, c.rank)) break;
      a[hole] = a[child];
      hole = child;
      child = 2 * hole + 1;
    }
    if (child + 1 == n && above(a[child].rank, c.rank)) {
      a[hole] = a[child];
      hole = child;
    }
    a[hole] = c;
  }

  // Out of line, so that `push` stays small where it is inlined.
  [[gnu::noinline]] void grow() { slots_.resize(std::max<std::size_t>(16, 2 * slots_.size())); }

  // The first size_ slots hold the heap; the rest are spare capacity.
  std::vector<RankedCandidate> slots_;
  std::size_t size_ = 0;
};

}  // namespace quorvex::hnsw
