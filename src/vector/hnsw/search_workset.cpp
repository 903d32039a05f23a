/*
 * Holds the out-of-line half of the query buffers: restarting them between searches, growing the
 * visited stamps, turning the accepted heap into a sorted result and lending out the thread's
 * workset. A search borrows the workset, clears it, fills both heaps and then finalizes once,
 * because finalizing consumes the accepted set. Workset and borrow flag share one thread-local
 * cell, so no locking is needed.
 */
#include "src/vector/hnsw/search_workset.h"

#include <algorithm>
#include <memory>

#include "src/common/invariant.h"

namespace quorvex::hnsw {

void VisitedList::clear() {
  // Going from generation 7 to 8 makes every stamp of 7 or less read as unvisited without touching
  // the list.
  ++generation_;
  if (generation_ == 0) {
    // Stamps from 2^32 − 1 searches ago would otherwise read as visited.
    std::fill(visited_.begin(), visited_.end(), 0u);
    generation_ = 1;
  }
}

void VisitedList::grow_to_cover(std::uint32_t id) {
  const std::size_t needed = static_cast<std::size_t>(id) + 1;
  // Reserving explicitly keeps growth geometric: with capacity 1000, id 1000 needs 1001 stamps and
  // reserves 2000.
  if (needed > visited_.capacity()) {
    visited_.reserve(std::max(needed, visited_.capacity() * 2));
  }
  visited_.resize(needed, 0u);
}

void SearchWorkset::clear() {
  visited_.clear();
  frontier_.clear();
  accepted_.clear();
  finalized_.clear();
}

void SearchWorkset::finalize_in_place(std::size_t result_limit) {
  finalized_.clear();
  if (result_limit == 0 || accepted_.empty()) return;
  const std::span<RankedCandidate> ranked = accepted_.items();
  const std::size_t n = ranked.size();
  const std::size_t take = std::min(result_limit, n);
  // Ties are broken by node id, which is one of the orders the contract
  // allows and keeps results reproducible. The rank is that order.
  const auto by_rank = [](const RankedCandidate& a, const RankedCandidate& b) {
    return a.rank < b.rank;
  };
  const auto end = ranked.begin() + static_cast<std::ptrdiff_t>(take);
  // With n 100 and take 10, selection moves the ten nearest to the front and only those are
  // sorted; with n 40 the whole range is sorted.
  if (n > 4 * take) {
    std::nth_element(ranked.begin(), end, ranked.end(), by_rank);
    std::sort(ranked.begin(), end, by_rank);
  } else {
    std::sort(ranked.begin(), ranked.end(), by_rank);
  }
  finalized_.reserve(take);
  for (auto it = ranked.begin(); it != end; ++it) finalized_.push_back(it->candidate());
  accepted_.clear();
}

std::vector<std::pair<std::uint32_t, float>> SearchWorkset::finalize(std::size_t result_limit) {
  finalize_in_place(result_limit);
  std::vector<std::pair<std::uint32_t, float>> out;
  out.reserve(finalized_.size());
  for (const Candidate& c : finalized_) out.emplace_back(c.node_id, c.distance);
  return out;
}

namespace {

struct QueryWorksetCell {
  std::unique_ptr<SearchWorkset> workset;
  bool borrowed = false;
};

// Freed with the thread; created on its first search.
thread_local QueryWorksetCell QUERY_WORKSET;

}  // namespace

namespace detail {

WorksetBorrow::WorksetBorrow() {
  QueryWorksetCell& cell = QUERY_WORKSET;
  if (cell.borrowed) fail_invariant("Search workset is already borrowed on this thread");
  if (!cell.workset) cell.workset = std::make_unique<SearchWorkset>();
  // Set last, so a failed allocation above does not leave the thread marked as borrowed.
  cell.borrowed = true;
  workset_ = cell.workset.get();
}

WorksetBorrow::~WorksetBorrow() { QUERY_WORKSET.borrowed = false; }

}  // namespace detail

}  // namespace quorvex::hnsw
