// Segments of the vector index: the configuration shared by every segment of
// one store, the one mutable segment that receives single inserts, and the
// frozen segments that never change again.
//
// A record is known to the store by its u32 slot; a graph node by its node
// id. A mutable segment keeps a table from node id to slot (the node record's
// slot field holds the node's own id while it is mutable); freezing writes
// each node's slot into its record, so a frozen graph reports slots directly.
//
// Thread safety: `MutableSegment` has no lock of its own; it lives in the
// reader-writer cell of a published view (published_view.h), whose shared
// lock covers searches and whose exclusive lock covers inserts and freezes.
// `FrozenSegment` is immutable after construction and is shared by
// `shared_ptr<const FrozenSegment>` between views, the manager and merges;
// any number of threads may search it at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "src/common/result.h"
#include "src/distance/metric.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/filtered_search.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/insert.h"
#include "src/vector/hnsw/types.h"

namespace quorvex::hnsw {

// Node count at which a mutable segment counts as full, and the fixed
// capacity of every quantized mutable segment.
inline constexpr std::size_t DEFAULT_SEGMENT_CAPACITY = 100000;

// Configuration of every segment of one store. Plain data, copied freely.
struct SegmentConfig {
  std::size_t dimensions = 0;
  HNSWParams params;
  Metric distance_fn = Metric::L2;
  std::size_t segment_capacity = DEFAULT_SEGMENT_CAPACITY;
  bool quantization = false;
  // With an owner, new float segments (an empty mutable one, a batch or
  // parallel build) keep their vectors as external rows held alive by it
  // (NodeStorage::use_external_rows) instead of copying them: every vector
  // handed to them must then lie in memory the owner keeps alive and never
  // changes. Ignored by SQ8.
  std::shared_ptr<const void> rows_owner;

  // Capacity 100000, L2, no SQ8, m 16, ef_construction 100, ml 1/ln 16,
  // seed 42, max_level 8, quantized construction off.
  [[nodiscard]] static SegmentConfig create(std::size_t dimensions) {
    SegmentConfig config;
    config.dimensions = dimensions;
    return config;
  }
  [[nodiscard]] SegmentConfig with_params(const HNSWParams& p) const {
    SegmentConfig c = *this;
    c.params = p;
    return c;
  }
  [[nodiscard]] SegmentConfig with_distance(Metric metric) const {
    SegmentConfig c = *this;
    c.distance_fn = metric;
    return c;
  }
  [[nodiscard]] SegmentConfig with_quantization(bool on) const {
    SegmentConfig c = *this;
    c.quantization = on;
    return c;
  }
  [[nodiscard]] SegmentConfig with_capacity(std::size_t capacity) const {
    SegmentConfig c = *this;
    c.segment_capacity = capacity;
    return c;
  }
  [[nodiscard]] SegmentConfig with_rows_owner(std::shared_ptr<const void> owner) const {
    SegmentConfig c = *this;
    c.rows_owner = std::move(owner);
    return c;
  }

  friend bool operator==(const SegmentConfig&, const SegmentConfig&) = default;
};

// One hit inside the segment set: the value the graph search reported, its
// reported distance and the record slot it stands for.
struct SegmentSearchResult {
  std::uint32_t id = 0;
  float distance = 0.0f;
  std::uint32_t slot = 0;

  friend bool operator==(const SegmentSearchResult&, const SegmentSearchResult&) = default;
};

class FrozenSegment;

class MutableSegment {
 public:
  // An empty float graph (parameter errors returned) whose slot table has
  // room for `capacity` entries.
  [[nodiscard]] static Result<MutableSegment, HNSWError> with_capacity(std::size_t dimensions,
                                                                       const HNSWParams& params,
                                                                       Metric metric,
                                                                       std::size_t capacity);
  // An empty SQ8 graph; it always holds DEFAULT_SEGMENT_CAPACITY nodes
  // before it counts as full, whatever the configured capacity. Errors: the
  // parameter errors and SQ8 with a metric other than L2.
  [[nodiscard]] static Result<MutableSegment, HNSWError> new_quantized(std::size_t dimensions,
                                                                       const HNSWParams& params,
                                                                       Metric metric);
  // Wraps a built graph whose node i stands for slots[i]; capacity is
  // max(node count, DEFAULT_SEGMENT_CAPACITY), so a build of at least that
  // many nodes is full at once. Nodes beyond a shorter slot table stand for
  // no record: their hits are dropped and they match no predicate.
  [[nodiscard]] static MutableSegment from_index(HNSWIndex index, std::vector<std::uint32_t> slots);

  MutableSegment(MutableSegment&&) noexcept = default;
  MutableSegment& operator=(MutableSegment&&) noexcept = default;

  [[nodiscard]] std::size_t len() const { return index_.len(); }
  [[nodiscard]] bool is_empty() const { return index_.is_empty(); }
  [[nodiscard]] bool is_full() const { return index_.len() >= capacity_; }
  [[nodiscard]] std::uint64_t id() const { return 0; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  [[nodiscard]] const HNSWIndex& index() const { return index_; }
  [[nodiscard]] std::span<const std::uint32_t> slots() const { return slots_; }
  // The graph's bytes (`NodeStorage::memory_usage`) and the slot table's.
  [[nodiscard]] std::size_t memory_usage() const {
    return index_.storage().memory_usage() + slots_.capacity() * sizeof(std::uint32_t);
  }

  // Graph insert, then `slot` is appended to the slot table. When the graph
  // keeps the node after a failure (links already written), the slot is
  // appended as well, so node ids and slots stay aligned; the error is still
  // returned. The caller holds the cell's exclusive lock.
  [[nodiscard]] Result<std::uint32_t, HNSWError> insert_with_slot(std::span<const float> vector,
                                                                  std::uint32_t slot);
  // The same, writing a plan `plan_insert` made on this segment's graph
  // (`apply_insert_plan`: a plan for another state is ignored).
  [[nodiscard]] Result<std::uint32_t, HNSWError> insert_planned_with_slot(
      std::span<const float> vector, std::uint32_t slot, const InsertPlan& plan);

  // The record slot of a value reported by the graph (a node id); none for
  // a value beyond the slot table, which no record stands for.
  [[nodiscard]] std::optional<std::uint32_t> slot_of(std::uint32_t node) const {
    if (node < slots_.size()) return slots_[node];
    return std::nullopt;
  }

  // k-NN search of the graph; hits carry their translated slots (a hit
  // beyond the slot table is dropped). Argument errors are returned even
  // when the segment is empty. `from` as for `hnsw::search`.
  [[nodiscard]] Result<std::vector<SegmentSearchResult>, HNSWError> search(
      std::span<const float> query, std::size_t k, std::size_t ef,
      QueryChecks checks = QueryChecks::All, const DescentStart* from = nullptr) const;
  // The filtered search of filtered_search.h with the predicate applied to
  // each node's translated slot; a node beyond the slot table never matches.
  [[nodiscard]] Result<std::vector<SegmentSearchResult>, HNSWError> search_with_filter(
      std::span<const float> query, std::size_t k, std::size_t ef,
      const SlotPredicate& predicate) const;
  // The same with the bitmap of record slots as the predicate.
  [[nodiscard]] Result<std::vector<SegmentSearchResult>, HNSWError> search_with_filter(
      std::span<const float> query, std::size_t k, std::size_t ef, const SlotBitset& slots) const;

  // `FrozenSegment::from_mutable` of this segment.
  [[nodiscard]] FrozenSegment freeze(std::uint64_t id) &&;

  // Makes the empty float graph keep its vectors as external rows held
  // alive by `owner` (NodeStorage::use_external_rows).
  void use_external_rows(std::shared_ptr<const void> owner) {
    index_.storage().use_external_rows(std::move(owner));
  }

  // Moves the graph and the slot table out (used by the freeze).
  [[nodiscard]] HNSWIndex take_index() && { return std::move(index_); }
  [[nodiscard]] std::vector<std::uint32_t> take_slots() { return std::move(slots_); }

 private:
  [[nodiscard]] std::vector<SegmentSearchResult> translate_hits(
      const std::vector<SearchResult>& hits) const;
  MutableSegment(HNSWIndex index, std::size_t capacity, std::vector<std::uint32_t> slots)
      : index_(std::move(index)), capacity_(capacity), slots_(std::move(slots)) {}

  HNSWIndex index_;
  std::size_t capacity_;
  std::vector<std::uint32_t> slots_;
};

// The empty mutable segment a configuration asks for: `new_quantized` when
// it quantizes, else `with_capacity` with the configured capacity (with
// external rows when the configuration names a rows owner).
[[nodiscard]] Result<MutableSegment, HNSWError> new_mutable_segment(const SegmentConfig& config);

// The record slot of every node of a frozen graph as one compact array,
// built from the node records on first use (a freshly mapped segment does not
// read every record at open). Thread safety: `get` may be called
// concurrently; the array never changes once built.
class NodeSlotTable {
 public:
  [[nodiscard]] std::span<const std::uint32_t> get(const NodeStorage& storage) const;
  // Bytes held: 0 until the array is built.
  [[nodiscard]] std::size_t memory_usage() const {
    return built_.load(std::memory_order_acquire) ? slots_.capacity() * sizeof(std::uint32_t) : 0;
  }

 private:
  mutable std::once_flag once_;
  mutable std::vector<std::uint32_t> slots_;
  mutable std::atomic<bool> built_{false};
};

class FrozenSegment {
 public:
  // Wraps a graph whose node records already hold their record slots.
  FrozenSegment(HNSWIndex index, std::uint64_t id) : index_(std::move(index)), id_(id) {}

  // Freezes a mutable segment: trains a pending SQ8 storage on what it
  // buffered, writes slot i into node i's record for every i below the slot
  // table's length, and (for a non-empty graph) reorders it for cache
  // locality, a reorder error leaving the insertion order. Never fails.
  [[nodiscard]] static FrozenSegment from_mutable(MutableSegment segment, std::uint64_t id);

  FrozenSegment(FrozenSegment&&) noexcept = default;
  FrozenSegment& operator=(FrozenSegment&&) noexcept = default;

  [[nodiscard]] std::uint64_t id() const { return id_; }
  [[nodiscard]] std::size_t len() const { return index_.len(); }
  [[nodiscard]] bool is_empty() const { return index_.is_empty(); }
  [[nodiscard]] const HNSWIndex& index() const { return index_; }
  // The graph's bytes (`NodeStorage::memory_usage`) and those of the
  // node-to-slot array once a filtered search has built it.
  [[nodiscard]] std::size_t memory_usage() const {
    return index_.storage().memory_usage() + slot_table_->memory_usage();
  }

  // The segment file (segment_file.h, defined there): `save` writes version
  // 3 through a synced temporary file and a rename; `load_mmap` reads any
  // version with the node records and upper region mapped read-only.
  [[nodiscard]] Result<void, HNSWError> save(const std::filesystem::path& target) const;
  [[nodiscard]] static Result<FrozenSegment, HNSWError> load_mmap(
      const std::filesystem::path& path);

  // k-NN search of the graph, each hit's slot being its reported value. A
  // failing graph search yields an empty list. `from` as for `hnsw::search`.
  [[nodiscard]] std::vector<SegmentSearchResult> search(
      std::span<const float> query, std::size_t k, std::size_t ef,
      QueryChecks checks = QueryChecks::All, const DescentStart* from = nullptr) const;
  // The filtered search with the predicate applied to the stored slots; a
  // failing search yields an empty list.
  [[nodiscard]] std::vector<SegmentSearchResult> search_with_filter(
      std::span<const float> query, std::size_t k, std::size_t ef,
      const SlotPredicate& predicate) const;
  // The same with the bitmap of record slots as the predicate.
  [[nodiscard]] std::vector<SegmentSearchResult> search_with_filter(
      std::span<const float> query, std::size_t k, std::size_t ef, const SlotBitset& slots) const;

 private:
  HNSWIndex index_;
  std::uint64_t id_;
  std::unique_ptr<NodeSlotTable> slot_table_ = std::make_unique<NodeSlotTable>();
};

}  // namespace quorvex::hnsw
