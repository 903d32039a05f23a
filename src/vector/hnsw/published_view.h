// Published views of the segment set, and search across its segments.
//
// A `PublishedSegmentView` is an immutable snapshot of the segment set: one
// mutable-segment cell, the frozen list, the configuration and the
// generation it was made at. The manager makes a new view at every change
// (`PublishedSegments`); the store hands views to readers through an
// atomically swapped shared pointer, and searches never lock the manager.
//
// The mutable cell is the one shared mutable part: a reader-writer lock
// around the mutable segment, shared by every view derived from it
// (`clone_with_frozen` keeps it; a rollover makes a new cell). Inserts
// through the manager are therefore seen at once by every view sharing the
// cell. Searches take the cell's lock shared only while the mutable graph is
// searched; frozen segments are searched without locks, on the calling
// thread below 4 frozen segments and as tasks of the process-wide oneTBB
// pool from 4 on (isolated, so a caller may hold a lock).
//
// Thread safety: a view may be searched by any number of threads at once.
// A predicate must not search again: a search started from inside the
// mutable segment's search throws InvariantViolation before it locks.
// `PublishedSegments` is the manager's own record of its current view and
// is not synchronised: its mutating operations need the caller's exclusive
// access to the manager (the store's engine lock).
//
// Errors: a search returns a `StoreError` carrying the display text of the
// mutable graph's error (argument errors included, also when that graph is
// empty); no frozen segment is searched then. Failing frozen segments
// contribute no hits and no error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "src/common/result.h"
#include "src/vector/hnsw/engine_view.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/filtered_search.h"
#include "src/vector/hnsw/insert_plan_share.h"
#include "src/vector/hnsw/segment.h"

namespace quorvex::hnsw {

using FrozenSegmentPtr = std::shared_ptr<const FrozenSegment>;
using FrozenList = std::vector<FrozenSegmentPtr>;

// Frozen segments are searched on the pool from this many on.
inline constexpr std::size_t PARALLEL_FROZEN_SEGMENTS = 4;

// The mutable segment behind its reader-writer lock: searches take `lock`
// shared, inserts and freezes exclusive.
struct MutableCell {
  explicit MutableCell(MutableSegment s) : segment(std::move(s)) {}

  mutable std::shared_mutex lock;
  MutableSegment segment;
};

// Sorts `results` ascending by distance under the IEEE total order with
// every NaN last and keeps the first k: a stable sort when there are at most
// 4·k, else a selection of the k smallest first (equal distances then in no
// fixed order).
void merge_top_k_segment_results(std::vector<SegmentSearchResult>& results, std::size_t k);

enum class FrozenFanOut { Auto, Sequential, Parallel };

// A query's greedy descent through the upper levels of one graph of a view
// (its largest), made before a batch is searched: the batch is ordered by
// the node the descent marked, and the search of that graph goes on from
// where the descent ended while the graph still has `graph_len` nodes (a
// graph that has grown since is searched from its entry point, as any other
// graph of the view). `graph` is compared by address only, which stays
// unique while the view that made the descent is held.
struct SegmentDescent {
  const HNSWIndex* graph = nullptr;
  std::size_t graph_len = 0;
  UpperDescent reached;
};

// Appends the hits of every frozen segment to `out`, concatenated in list
// order, each segment searched with the same query, k, ef, checks and (when
// not null) predicate. Auto searches on the pool from
// PARALLEL_FROZEN_SEGMENTS segments on; the other modes force one way (same
// hits either way).
void search_frozen_segments(const FrozenList& frozen, std::span<const float> query,
                            std::size_t k, std::size_t ef, const SlotPredicate* predicate,
                            FrozenFanOut fan_out, std::vector<SegmentSearchResult>& out,
                            QueryChecks checks = QueryChecks::All);

class PublishedSegmentView final : public VectorEngineView {
 public:
  // A new cell holding `mutable_segment` and a new frozen list.
  PublishedSegmentView(MutableSegment mutable_segment, FrozenList frozen, SegmentConfig config,
                       std::uint64_t generation);
  PublishedSegmentView(std::shared_ptr<MutableCell> cell,
                       std::shared_ptr<const FrozenList> frozen, SegmentConfig config,
                       std::uint64_t generation);

  // Same cell and config, another frozen list and generation.
  [[nodiscard]] std::shared_ptr<const PublishedSegmentView> clone_with_frozen(
      FrozenList frozen, std::uint64_t generation) const;
  // A new cell holding `mutable_segment`; same frozen list and config.
  [[nodiscard]] std::shared_ptr<const PublishedSegmentView> clone_with_mutable(
      MutableSegment mutable_segment, std::uint64_t generation) const;

  [[nodiscard]] const std::shared_ptr<MutableCell>& mutable_cell() const { return cell_; }
  [[nodiscard]] const FrozenList& frozen() const { return *frozen_; }
  [[nodiscard]] const SegmentConfig& config() const { return config_; }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  // Sum of the frozen segments' node counts.
  [[nodiscard]] std::size_t frozen_len() const;

  [[nodiscard]] std::size_t len() const override;
  [[nodiscard]] std::size_t frozen_count() const override { return frozen_->size(); }
  [[nodiscard]] std::size_t mutable_len() const override;
  [[nodiscard]] std::size_t segment_capacity() const override { return config_.segment_capacity; }
  [[nodiscard]] std::size_t total_memory() const override;
  [[nodiscard]] Result<std::vector<EngineSearchResult>, StoreError> search(
      std::span<const float> query, std::size_t k, std::size_t ef) const override;
  [[nodiscard]] Result<std::vector<EngineSearchResult>, StoreError> search_with_filter(
      std::span<const float> query, std::size_t k, std::size_t ef,
      const SlotPredicate& predicate) const override;
  [[nodiscard]] Result<std::vector<EngineSearchResult>, StoreError> search_with_filter(
      std::span<const float> query, std::size_t k, std::size_t ef,
      const SlotBitset& slots) const override;
  // `search` for a caller that has checked the query's values already
  // (QueryChecks::ValuesChecked in every segment), with the frozen segments
  // searched as `fan_out` says. A batch search, whose queries already keep
  // the pool busy, passes Sequential, and the query's `batch_descent` (of
  // this view or of one that the caller holds), whose graph's search goes on
  // from there: same hits as without it.
  [[nodiscard]] Result<std::vector<EngineSearchResult>, StoreError> search_values_checked(
      std::span<const float> query, std::size_t k, std::size_t ef, FrozenFanOut fan_out,
      const SegmentDescent* descent = nullptr) const;

  // The descent of `query` through the upper levels of the largest
  // segment's graph, marking the node it reaches on the `grouping_level` for
  // a batch of `batch_size` queries: queries of one batch with equal marks
  // are best searched one after another. nullopt where no descent applies
  // (an empty graph, a query the search refuses).
  [[nodiscard]] std::optional<SegmentDescent> batch_descent(std::span<const float> query,
                                                            std::size_t batch_size) const;

 private:
  // Filter: SlotPredicate or SlotBitset; null searches unfiltered.
  template <class Filter>
  Result<std::vector<EngineSearchResult>, StoreError> search_impl(
      std::span<const float> query, std::size_t k, std::size_t ef, const Filter* filter,
      QueryChecks checks, FrozenFanOut fan_out, const SegmentDescent* descent = nullptr) const;

  std::shared_ptr<MutableCell> cell_;
  std::shared_ptr<const FrozenList> frozen_;
  SegmentConfig config_;
  std::uint64_t generation_;
};

using ViewPtr = std::shared_ptr<const PublishedSegmentView>;

// An insert worked out for the mutable segment of one cell.
struct MutableInsertPlan {
  std::shared_ptr<MutableCell> cell;
  InsertPlan plan;
};

// The manager's current view and the publication primitives; each
// publication builds a new view and replaces `current`, while readers that
// hold an older view go on using it.
class PublishedSegments {
 public:
  explicit PublishedSegments(ViewPtr current) : current_(std::move(current)) {}

  [[nodiscard]] ViewPtr read_view() const { return current_; }

  // Frozen list + `segment` at the end; same cell.
  void publish_frozen_segment(FrozenSegmentPtr segment, std::uint64_t generation);
  // Frozen list replaced by `list`; same cell.
  void restore_all_frozen(FrozenList list, std::uint64_t generation);
  // Frozen list replaced by an empty one; the old list is returned.
  [[nodiscard]] FrozenList take_all_frozen(std::uint64_t generation);

  // Steps of a freeze that run under the current cell's exclusive lock. An
  // empty mutable segment: publishes `replacement` in a new cell with the
  // same frozen list and returns none. Otherwise the cell's segment is
  // swapped for an empty one (so every view sharing the cell sees an empty
  // mutable segment), frozen with id `next_id`, and `replacement` published
  // in a new cell with the frozen list as it was; the frozen segment is
  // returned for the caller to publish. An error creating the empty
  // placeholder is returned with nothing changed.
  [[nodiscard]] Result<std::optional<FrozenSegmentPtr>, HNSWError> rollover_mutable(
      MutableSegment replacement, std::uint64_t generation, std::uint64_t next_id);

  // Whether the current mutable segment is full (its shared lock).
  [[nodiscard]] bool mutable_is_full() const;
  // Inserts into the current mutable segment under its exclusive lock.
  [[nodiscard]] Result<std::uint32_t, HNSWError> insert_mutable_with_slot(
      std::span<const float> vector, std::uint32_t slot);
  // `plan_insert` on the current mutable segment under its shared lock; none
  // when the segment is full or its graph is not planned. `share` as for
  // `plan_insert`.
  [[nodiscard]] Result<std::optional<MutableInsertPlan>, HNSWError> plan_mutable_insert(
      std::span<const float> vector, InsertPlanShare* share = nullptr) const;
  // `insert_mutable_with_slot`, writing `plan` when it was made for the
  // current cell.
  [[nodiscard]] Result<std::uint32_t, HNSWError> insert_mutable_planned(
      std::span<const float> vector, std::uint32_t slot, const MutableInsertPlan& plan);

 private:
  ViewPtr current_;
};

}  // namespace quorvex::hnsw
