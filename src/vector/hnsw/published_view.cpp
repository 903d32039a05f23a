/*
 * Answers a nearest-neighbour query over one mutable segment and a list of frozen ones, and
 * replaces the current view when that set changes. A search takes the mutable segment's hits under
 * its cell's shared lock, releases the lock, adds the hits of every frozen segment and cuts the
 * lot down to the k nearest. Changing the set of segments builds a new view that shares the
 * unchanged half with the old one, so a reader that holds a view keeps its frozen list. Inserts
 * change the shared cell in place under its exclusive lock.
 */
#include "src/vector/hnsw/published_view.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "src/common/float_order.h"
#include "src/common/invariant.h"
#include "src/vector/hnsw/task_fence.h"

namespace quorvex::hnsw {

namespace {

// Set while this thread searches a mutable segment under its cell's shared
// lock. A predicate that starts another view search from there would take
// that lock a second time, which a reader-writer lock does not allow; the
// nested search is refused before it locks anything.
thread_local bool SEARCHING_MUTABLE = false;

// Must be constructed before the shared lock is requested, since its check is what keeps a nested
// search from reaching the mutex. Not copyable, because a second destructor would clear the flag
// while the first scope is still searching.
class MutableSearchScope {
 public:
  MutableSearchScope() {
    if (SEARCHING_MUTABLE) fail_invariant("Search started from inside a search on this thread");
    SEARCHING_MUTABLE = true;
  }
  ~MutableSearchScope() { SEARCHING_MUTABLE = false; }
  MutableSearchScope(const MutableSearchScope&) = delete;
  MutableSearchScope& operator=(const MutableSearchScope&) = delete;
};

// Where the search of `graph` goes on from: the end of `descent` when that
// was made over this graph at its present size, else none (its entry point).
const DescentStart* start_in(const HNSWIndex& graph, const SegmentDescent* descent) {
  // The recorded graph pointer is only compared, not followed. The length matters for the mutable
  // segment: a descent made at 1000 nodes is dropped once an insert has made it 1001, and the
  // search then begins at the graph's own entry point.
  if (descent == nullptr || descent->graph != &graph || descent->graph_len != graph.len()) return nullptr;
  return &descent->reached.start;
}

template <class Filter>
std::vector<SegmentSearchResult> search_one(const FrozenSegment& segment,
                                            std::span<const float> query, std::size_t k,
                                            std::size_t ef, const Filter* filter,
                                            QueryChecks checks, const SegmentDescent* descent) {
  // A filtered search uses neither `checks` nor `descent`; both only reach the unfiltered call.
  if (filter != nullptr) return segment.search_with_filter(query, k, ef, *filter);
  return segment.search(query, k, ef, checks, start_in(segment.index(), descent));
}

// Appends to `out` and leaves what is already there, which is how the frozen hits land behind the
// mutable segment's. Both branches append in list order, so the fan-out does not change the order
// the merge sees.
template <class Filter>
void search_frozen_with(const FrozenList& frozen, std::span<const float> query, std::size_t k,
                        std::size_t ef, const Filter* filter, FrozenFanOut fan_out,
                        std::vector<SegmentSearchResult>& out, QueryChecks checks,
                        const SegmentDescent* descent = nullptr) {
  const bool parallel = fan_out == FrozenFanOut::Parallel ||
                        (fan_out == FrozenFanOut::Auto && frozen.size() >= PARALLEL_FROZEN_SEGMENTS);
  if (!parallel) {
    for (const FrozenSegmentPtr& segment : frozen) {
      const std::vector<SegmentSearchResult> hits =
          search_one(*segment, query, k, ef, filter, checks, descent);
      out.insert(out.end(), hits.begin(), hits.end());
    }
    return;
  }
  // One result list per segment: a task writes only the indices of its own range, so the lists
  // need no lock, and they can be joined in list order whichever task ends first.
  std::vector<std::vector<SegmentSearchResult>> per_segment(frozen.size());
  TaskFence fence;
  fence.publish();
  // Isolated: the caller may hold a lock (the store's metadata index during
  // a filtered search), and this thread must not pick up unrelated pool
  // tasks that could wait for it while it waits here.
  tbb::this_task_arena::isolate([&] {
    // Grain size 1 lets the range be split down to single segments, as each one is a whole graph
    // search.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, frozen.size(), 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        TaskFenceScope scope(fence);
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          per_segment[i] = search_one(*frozen[i], query, k, ef, filter, checks, descent);
                        }
                      });
  });
  fence.collect();
  for (const std::vector<SegmentSearchResult>& hits : per_segment) {
    out.insert(out.end(), hits.begin(), hits.end());
  }
}

// A stable sort that allocates nothing for the short lists most searches
// merge (an insertion sort), the library's above that.
template <class Less>
void stable_sort_hits(std::vector<SegmentSearchResult>& hits, Less less) {
  // A list of exactly 64 hits still takes the insertion sort; 65 go to `std::stable_sort`, which
  // may allocate a buffer.
  constexpr std::size_t INSERTION_LIMIT = 64;
  if (hits.size() > INSERTION_LIMIT) {
    std::stable_sort(hits.begin(), hits.end(), less);
    return;
  }
  for (std::size_t i = 1; i < hits.size(); ++i) {
    const SegmentSearchResult hit = hits[i];
    std::size_t j = i;
    // Moves a hit forward only past strictly farther ones. Distances 0.3, 0.1, 0.1 become 0.1,
    // 0.1, 0.3 with the two equal hits in their first order, because `less` is false between them.
    for (; j > 0 && less(hit, hits[j - 1]); --j) hits[j] = hits[j - 1];
    hits[j] = hit;
  }
}

}  // namespace

// Leaves at most k hits, nearest first. Up to 4·k hits are sorted whole and cut; beyond that a
// selection first drops everything past the k nearest, so that only k are sorted. With k = 10, 40
// hits are sorted whole and 41 go through the selection.
void merge_top_k_segment_results(std::vector<SegmentSearchResult>& results, std::size_t k) {
  // Every NaN last, whatever its sign bit: a distance that overflowed is no
  // nearer than any number (the exact scans order it so too). Equal
  // distances keep their order: a graph hands its hits nearest first, and
  // every Euclidean distance up to 1e-5 is reported as 0, so near-duplicates
  // keep the order of their true distances instead of one the sort makes up.
  const auto by_distance = [](const SegmentSearchResult& a, const SegmentSearchResult& b) {
    return total_less_nan_last(a.distance, b.distance);
  };
  const std::size_t n = results.size();
  if (n <= k) {
    stable_sort_hits(results, by_distance);
    return;
  }
  // Saturates instead of wrapping: a wrapped 4·k could come out small and send a short list into
  // the selection branch.
  const std::size_t four_k =
      k > std::numeric_limits<std::size_t>::max() / 4 ? std::numeric_limits<std::size_t>::max()
                                                      : 4 * k;
  if (n <= four_k) {
    stable_sort_hits(results, by_distance);
    results.resize(k);
    return;
  }
  // `kth` is a valid position because n > k holds here. With k = 0 it is the beginning, and the
  // resize empties the list.
  const auto kth = results.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(results.begin(), kth, results.end(), by_distance);
  results.resize(k);
  std::sort(results.begin(), results.end(), by_distance);
}

void search_frozen_segments(const FrozenList& frozen, std::span<const float> query,
                            std::size_t k, std::size_t ef, const SlotPredicate* predicate,
                            FrozenFanOut fan_out, std::vector<SegmentSearchResult>& out,
                            QueryChecks checks) {
  search_frozen_with(frozen, query, k, ef, predicate, fan_out, out, checks);
}

// Starts a new cell, with a lock of its own, around the given segment. The other constructor takes
// over an existing cell, so views made through it share both segment and lock.
PublishedSegmentView::PublishedSegmentView(MutableSegment mutable_segment, FrozenList frozen,
                                           SegmentConfig config, std::uint64_t generation)
    : cell_(std::make_shared<MutableCell>(std::move(mutable_segment))),
      frozen_(std::make_shared<const FrozenList>(std::move(frozen))),
      config_(std::move(config)),
      generation_(generation) {}

PublishedSegmentView::PublishedSegmentView(std::shared_ptr<MutableCell> cell,
                                           std::shared_ptr<const FrozenList> frozen,
                                           SegmentConfig config, std::uint64_t generation)
    : cell_(std::move(cell)),
      frozen_(std::move(frozen)),
      config_(std::move(config)),
      generation_(generation) {}

// The new view points at the same cell, so a later insert into the mutable segment shows up in the
// old view as well; only the frozen list differs.
ViewPtr PublishedSegmentView::clone_with_frozen(FrozenList frozen,
                                                std::uint64_t generation) const {
  return std::make_shared<const PublishedSegmentView>(
      cell_, std::make_shared<const FrozenList>(std::move(frozen)), config_, generation);
}

ViewPtr PublishedSegmentView::clone_with_mutable(MutableSegment mutable_segment,
                                                 std::uint64_t generation) const {
  return std::make_shared<const PublishedSegmentView>(
      std::make_shared<MutableCell>(std::move(mutable_segment)), frozen_, config_, generation);
}

std::size_t PublishedSegmentView::frozen_len() const {
  std::size_t total = 0;
  for (const FrozenSegmentPtr& segment : *frozen_) total += segment->len();
  return total;
}

// The lock is released after the mutable count, so under concurrent inserts the sum is a snapshot
// that may already be out of date.
std::size_t PublishedSegmentView::len() const { return mutable_len() + frozen_len(); }

std::size_t PublishedSegmentView::mutable_len() const {
  std::shared_lock lock(cell_->lock);
  return cell_->segment.len();
}

std::size_t PublishedSegmentView::total_memory() const {
  std::size_t total = 0;
  {
    std::shared_lock lock(cell_->lock);
    total = cell_->segment.memory_usage();
  }
  for (const FrozenSegmentPtr& segment : *frozen_) total += segment->memory_usage();
  return total;
}

Result<std::vector<EngineSearchResult>, StoreError> PublishedSegmentView::search(
    std::span<const float> query, std::size_t k, std::size_t ef) const {
  return search_impl<SlotPredicate>(query, k, ef, nullptr, QueryChecks::All, FrozenFanOut::Auto);
}

Result<std::vector<EngineSearchResult>, StoreError> PublishedSegmentView::search_with_filter(
    std::span<const float> query, std::size_t k, std::size_t ef,
    const SlotPredicate& predicate) const {
  return search_impl(query, k, ef, &predicate, QueryChecks::All, FrozenFanOut::Auto);
}

Result<std::vector<EngineSearchResult>, StoreError> PublishedSegmentView::search_values_checked(
    std::span<const float> query, std::size_t k, std::size_t ef, FrozenFanOut fan_out,
    const SegmentDescent* descent) const {
  return search_impl<SlotPredicate>(query, k, ef, nullptr, QueryChecks::ValuesChecked, fan_out, descent);
}

Result<std::vector<EngineSearchResult>, StoreError> PublishedSegmentView::search_with_filter(
    std::span<const float> query, std::size_t k, std::size_t ef, const SlotBitset& slots) const {
  return search_impl(query, k, ef, &slots, QueryChecks::All, FrozenFanOut::Auto);
}

// Only the mutable segment's search can return an error, and it ends the whole query before any
// frozen segment is searched. `filter` may be null, which selects the unfiltered searches.
template <class Filter>
Result<std::vector<EngineSearchResult>, StoreError> PublishedSegmentView::search_impl(
    std::span<const float> query, std::size_t k, std::size_t ef, const Filter* filter,
    QueryChecks checks, FrozenFanOut fan_out, const SegmentDescent* descent) const {
  std::vector<SegmentSearchResult> hits;
  {
    // Declared before the lock, so it is destroyed after it: the flag stays set for as long as the
    // shared lock is held. The block ends before the frozen segments are searched, so inserts do
    // not wait for those.
    const MutableSearchScope nested_guard;
    std::shared_lock lock(cell_->lock);
    const MutableSegment& segment = cell_->segment;
    Result<std::vector<SegmentSearchResult>, HNSWError> found =
        filter != nullptr ? segment.search_with_filter(query, k, ef, *filter)
                          : segment.search(query, k, ef, checks, start_in(segment.index(), descent));
    if (!found) return make_error(StoreError(found.error().to_string()));
    hits = std::move(*found);
  }
  // Room for every frozen hit at once. A segment yields at most min(k, its
  // node count) hits, so the bound holds for any k without overflow.
  std::size_t frozen_room = 0;
  // With k = 10 and frozen segments of 3 and 500 nodes this reserves 3 + 10 = 13 places.
  // Multiplying k by the segment count could overflow for a huge k.
  for (const FrozenSegmentPtr& segment : *frozen_) frozen_room += std::min(k, segment->len());
  hits.reserve(hits.size() + frozen_room);
  search_frozen_with(*frozen_, query, k, ef, filter, fan_out, hits, checks, descent);
  merge_top_k_segment_results(hits, k);

  std::vector<EngineSearchResult> out;
  out.reserve(hits.size());
  for (const SegmentSearchResult& hit : hits) out.push_back(EngineSearchResult{hit.slot, hit.distance});
  return out;
}

// Descends the upper levels of the largest segment's graph once, so that searches given the result
// through `search_values_checked` can begin from there. The other segments ignore it, because
// `start_in` compares the graph. Empty when the descent yields nothing.
std::optional<SegmentDescent> PublishedSegmentView::batch_descent(std::span<const float> query,
                                                                  std::size_t batch_size) const {
  // Queries searched per node of the grouping level: enough that most of a
  // run finds the graph's neighbourhood in cache, few enough that the run
  // stays one neighbourhood.
  constexpr std::size_t QUERIES_PER_GROUP = 16;
  const FrozenSegment* largest = nullptr;
  for (const FrozenSegmentPtr& segment : *frozen_) {
    // The strict comparison keeps the first of equally long frozen segments, while the mutable one
    // wins a tie below. With frozen lengths 500, 800, 800 the second is taken, unless the mutable
    // segment has 800 nodes or more.
    if (largest == nullptr || segment->len() > largest->len()) largest = segment.get();
  }
  const auto descend = [&](const HNSWIndex& index) -> std::optional<SegmentDescent> {
    const std::optional<UpperDescent> reached = descend_upper_levels(
        index, query, grouping_level(index.len(), index.params().m, batch_size, QUERIES_PER_GROUP));
    if (!reached) return std::nullopt;
    return SegmentDescent{&index, index.len(), *reached};
  };
  {
    const MutableSearchScope nested_guard;
    std::shared_lock lock(cell_->lock);
    const MutableSegment& segment = cell_->segment;
    // The descent runs inside the return statement, while the shared lock is still held, so no
    // insert can change the graph under it.
    if (largest == nullptr || segment.len() >= largest->len()) return descend(segment.index());
  }
  return descend(largest->index());
}

void PublishedSegments::publish_frozen_segment(FrozenSegmentPtr segment,
                                               std::uint64_t generation) {
  // Works on a copy of the list; views already handed out go on reading theirs.
  FrozenList list = current_->frozen();
  list.push_back(std::move(segment));
  current_ = current_->clone_with_frozen(std::move(list), generation);
}

void PublishedSegments::restore_all_frozen(FrozenList list, std::uint64_t generation) {
  // Replaces the list rather than appending to it, so a segment missing from `list` is no longer
  // in the current view.
  current_ = current_->clone_with_frozen(std::move(list), generation);
}

FrozenList PublishedSegments::take_all_frozen(std::uint64_t generation) {
  FrozenList taken = current_->frozen();
  current_ = current_->clone_with_frozen(FrozenList{}, generation);
  return taken;
}

// Freezes the current mutable segment and installs `replacement` in a new cell. The frozen segment
// is only returned: the new view keeps the old frozen list, and the segment joins it through
// `publish_frozen_segment`. The exclusive lock waits for running searches and inserts on the old
// cell to finish.
Result<std::optional<FrozenSegmentPtr>, HNSWError> PublishedSegments::rollover_mutable(
    MutableSegment replacement, std::uint64_t generation, std::uint64_t next_id) {
  // Keeps the old view, and with it the locked cell, alive after `current_` is replaced. Declared
  // before the lock, so the mutex is released before its owner can go.
  const ViewPtr view = current_;
  std::unique_lock lock(view->mutable_cell()->lock);
  MutableSegment& cell_segment = view->mutable_cell()->segment;
  // Nothing to freeze: the replacement is still installed, `next_id` stays unused and the result
  // is an empty optional, not an error.
  if (cell_segment.is_empty()) {
    current_ = view->clone_with_mutable(std::move(replacement), generation);
    return std::optional<FrozenSegmentPtr>{};
  }
  // Created before anything is changed: if this fails, the cell still holds its vectors and
  // `current_` is untouched.
  ASSIGN_OR_RETURN(MutableSegment placeholder, new_mutable_segment(view->config()));
  std::swap(cell_segment, placeholder);
  auto frozen = std::make_shared<const FrozenSegment>(std::move(placeholder).freeze(next_id));
  current_ = view->clone_with_mutable(std::move(replacement), generation);
  return std::optional<FrozenSegmentPtr>{std::move(frozen)};
}

bool PublishedSegments::mutable_is_full() const {
  const std::shared_ptr<MutableCell>& cell = current_->mutable_cell();
  std::shared_lock lock(cell->lock);
  return cell->segment.is_full();
}

Result<std::uint32_t, HNSWError> PublishedSegments::insert_mutable_with_slot(
    std::span<const float> vector, std::uint32_t slot) {
  const std::shared_ptr<MutableCell> cell = current_->mutable_cell();
  std::unique_lock lock(cell->lock);
  return cell->segment.insert_with_slot(vector, slot);
}

// An empty optional means there is no plan, as when the segment is full; it is not an error. Only
// the shared lock is needed, so searches go on while the plan is made.
Result<std::optional<MutableInsertPlan>, HNSWError> PublishedSegments::plan_mutable_insert(
    std::span<const float> vector, InsertPlanShare* share) const {
  std::shared_ptr<MutableCell> cell = current_->mutable_cell();
  // Held until `plan_insert` has closed `share`: a helper reads the graph
  // under it too.
  std::shared_lock lock(cell->lock);
  if (cell->segment.is_full()) return std::optional<MutableInsertPlan>();
  ASSIGN_OR_RETURN(std::optional<InsertPlan> plan, plan_insert(cell->segment.index(), vector, share));
  if (!plan.has_value()) return std::optional<MutableInsertPlan>();
  // The plan takes the cell along so that `insert_mutable_planned` can tell whether it still
  // belongs to the current segment.
  return std::optional<MutableInsertPlan>(MutableInsertPlan{std::move(cell), std::move(*plan)});
}

Result<std::uint32_t, HNSWError> PublishedSegments::insert_mutable_planned(
    std::span<const float> vector, std::uint32_t slot, const MutableInsertPlan& plan) {
  const std::shared_ptr<MutableCell> cell = current_->mutable_cell();
  std::unique_lock lock(cell->lock);
  // A rollover since the planning has put another cell in place, and a plan names nodes of the old
  // graph, so the vector gets a full insert instead. The plan's own reference keeps the old cell
  // alive, so a new one cannot have the same address.
  if (cell != plan.cell) return cell->segment.insert_with_slot(vector, slot);
  return cell->segment.insert_planned_with_slot(vector, slot, plan.plan);
}

}  // namespace quorvex::hnsw
