/*
 * Connects graph node ids to record slots for both kinds of segment. While a segment is mutable, a
 * side table indexed by node id holds the slots: inserts append to it, and searches translate each
 * hit through it. Freezing moves the graph out, copies the table into the node records and
 * renumbers the nodes, after which the graph reports slots by itself. Mutable searches hand errors
 * back to the caller, while frozen ones turn them into an empty list.
 */
#include "src/vector/hnsw/segment.h"

#include <algorithm>

#include "src/vector/hnsw/insert.h"
#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/reorder.h"

namespace quorvex::hnsw {

Result<MutableSegment, HNSWError> MutableSegment::with_capacity(std::size_t dimensions,
                                                                const HNSWParams& params,
                                                                Metric metric,
                                                                std::size_t capacity) {
  ASSIGN_OR_RETURN(HNSWIndex index, HNSWIndex::create(dimensions, params, metric, false));
  std::vector<std::uint32_t> slots;
  // Room for a full segment up front, but never more than a default one: the
  // configured capacity comes from the caller and may be far beyond memory.
  slots.reserve(std::min(capacity, DEFAULT_SEGMENT_CAPACITY));
  // The segment keeps the full capacity even though the reservation was capped: with 5,000,000
  // configured, room for 100,000 slots is reserved, yet the segment counts as full only at
  // 5,000,000 nodes.
  return MutableSegment(std::move(index), capacity, std::move(slots));
}

Result<MutableSegment, HNSWError> MutableSegment::new_quantized(std::size_t dimensions,
                                                                const HNSWParams& params,
                                                                Metric metric) {
  ASSIGN_OR_RETURN(HNSWIndex index, HNSWIndex::new_with_sq8(dimensions, params, metric));
  std::vector<std::uint32_t> slots;
  slots.reserve(DEFAULT_SEGMENT_CAPACITY);
  return MutableSegment(std::move(index), DEFAULT_SEGMENT_CAPACITY, std::move(slots));
}

MutableSegment MutableSegment::from_index(HNSWIndex index, std::vector<std::uint32_t> slots) {
  const std::size_t capacity = std::max(index.len(), DEFAULT_SEGMENT_CAPACITY);
  return MutableSegment(std::move(index), capacity, std::move(slots));
}

Result<MutableSegment, HNSWError> new_mutable_segment(const SegmentConfig& config) {
  if (config.quantization) {
    return MutableSegment::new_quantized(config.dimensions, config.params, config.distance_fn);
  }
  ASSIGN_OR_RETURN(MutableSegment segment, MutableSegment::with_capacity(config.dimensions, config.params,
                                                                         config.distance_fn, config.segment_capacity));
  // Done before the segment is handed out, while its graph is still empty, because the storage
  // mode has to be chosen before the first vector arrives. The quantized branch has already
  // returned.
  if (config.rows_owner != nullptr) segment.use_external_rows(config.rows_owner);
  return segment;
}

Result<std::uint32_t, HNSWError> MutableSegment::insert_with_slot(std::span<const float> vector,
                                                                  std::uint32_t slot) {
  Result<std::uint32_t, InsertFailure> inserted = insert(index_, vector);
  if (!inserted) {
    InsertFailure failure = std::move(inserted).error();
    // The table is indexed by node id, so a kept node needs its entry even on failure. If node 5
    // were kept without one, the slot of node 6 would land at index 5 and every later hit would
    // name the wrong record.
    if (failure.kept_node.has_value()) slots_.push_back(slot);
    return make_error(std::move(failure.error));
  }
  slots_.push_back(slot);
  return *inserted;
}

Result<std::uint32_t, HNSWError> MutableSegment::insert_planned_with_slot(
    std::span<const float> vector, std::uint32_t slot, const InsertPlan& plan) {
  // Follows the same append rule as insert_with_slot, on success and for a node kept after a
  // failure; only the graph call differs.
  Result<std::uint32_t, InsertFailure> inserted = apply_insert_plan(index_, vector, plan);
  if (!inserted) {
    InsertFailure failure = std::move(inserted).error();
    if (failure.kept_node.has_value()) slots_.push_back(slot);
    return make_error(std::move(failure.error));
  }
  slots_.push_back(slot);
  return *inserted;
}

Result<std::vector<SegmentSearchResult>, HNSWError> MutableSegment::search(
    std::span<const float> query, std::size_t k, std::size_t ef, QueryChecks checks,
    const DescentStart* from) const {
  // Hits are translated after the graph has picked its k nearest, so dropping one that has no slot
  // shortens the list instead of pulling in the next nearest.
  ASSIGN_OR_RETURN(const std::vector<SearchResult> hits,
                   hnsw::search(index_, query, k, ef, checks, from));
  std::vector<SegmentSearchResult> out;
  out.reserve(hits.size());
  for (const SearchResult& hit : hits) {
    // A node without a slot stands for no record; reporting its id as a slot
    // would name another record.
    if (const std::optional<std::uint32_t> slot = slot_of(hit.id)) {
      out.push_back(SegmentSearchResult{hit.id, hit.distance, *slot});
    }
  }
  return out;
}

std::vector<SegmentSearchResult> MutableSegment::translate_hits(
    const std::vector<SearchResult>& hits) const {
  std::vector<SegmentSearchResult> out;
  out.reserve(hits.size());
  for (const SearchResult& hit : hits) {
    if (const std::optional<std::uint32_t> slot = slot_of(hit.id)) {
      out.push_back(SegmentSearchResult{hit.id, hit.distance, *slot});
    }
  }
  return out;
}

Result<std::vector<SegmentSearchResult>, HNSWError> MutableSegment::search_with_filter(
    std::span<const float> query, std::size_t k, std::size_t ef,
    const SlotPredicate& predicate) const {
  // The slot is looked up before the caller's predicate runs, so the predicate sees record slots
  // and is not called for a node without one. Both captures are by reference, which is enough
  // because the search finishes within this call.
  const auto translated = [this, &predicate](std::uint32_t node) {
    const std::optional<std::uint32_t> slot = slot_of(node);
    return slot.has_value() && predicate(*slot);
  };
  ASSIGN_OR_RETURN(const std::vector<SearchResult> hits,
                   hnsw::search_with_filter(index_, query, k, ef, NodePredicate(translated)));
  return translate_hits(hits);
}

Result<std::vector<SegmentSearchResult>, HNSWError> MutableSegment::search_with_filter(
    std::span<const float> query, std::size_t k, std::size_t ef, const SlotBitset& slots) const {
  ASSIGN_OR_RETURN(const std::vector<SearchResult> hits,
                   hnsw::search_with_filter(index_, query, k, ef,
                                            MutableBitsetFilter{&slots, slots_}));
  return translate_hits(hits);
}

FrozenSegment MutableSegment::freeze(std::uint64_t id) && {
  return FrozenSegment::from_mutable(std::move(*this), id);
}

std::span<const std::uint32_t> NodeSlotTable::get(const NodeStorage& storage) const {
  // The first caller fills the array while concurrent callers wait; later calls skip the lambda
  // and ignore their argument, so a table must be used with one graph only, and only once its
  // slots and node order are final. If the allocation throws, the flag stays unset and the next
  // call tries again.
  std::call_once(once_, [&] {
    slots_.resize(storage.len());
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      slots_[i] = storage.slot(static_cast<std::uint32_t>(i));
    }
    // Pairs with the acquire load in memory_usage, which reads the vector's capacity without going
    // through call_once and so must not see a half-built array.
    built_.store(true, std::memory_order_release);
  });
  return slots_;
}

FrozenSegment FrozenSegment::from_mutable(MutableSegment segment, std::uint64_t id) {
  std::vector<std::uint32_t> slots = segment.take_slots();
  HNSWIndex index = std::move(segment).take_index();
  NodeStorage& storage = index.storage();
  // Must come before the reorder, which refuses an SQ8 graph whose vectors still sit in the
  // training buffer.
  storage.flush_sq8_training();
  // The shorter length bounds the loop, so neither the table nor the storage is read or written
  // past its end.
  const std::size_t written = std::min(slots.size(), storage.len());
  for (std::size_t i = 0; i < written; ++i) {
    // Index i is still the insertion-order node id here, so this has to precede the reorder. If
    // node 3 has slot 42 and later becomes node 0, its record still carries 42.
    storage.set_slot(static_cast<std::uint32_t>(i), slots[i]);
  }
  if (!index.is_empty()) {
    // The records carry their slots now, so nothing outside the graph needs
    // the new node ids; a failed reorder keeps the insertion order.
    (void)optimize_cache_locality(index);
  }
  return FrozenSegment(std::move(index), id);
}

std::vector<SegmentSearchResult> FrozenSegment::search(std::span<const float> query,
                                                       std::size_t k, std::size_t ef,
                                                       QueryChecks checks,
                                                       const DescentStart* from) const {
  Result<std::vector<SearchResult>, HNSWError> hits = hnsw::search(index_, query, k, ef, checks, from);
  std::vector<SegmentSearchResult> out;
  if (!hits) return out;
  out.reserve(hits->size());
  // The reported value is already the record's slot, so it fills both id and slot; in a mutable
  // segment the id is a node id and the slot comes from the table.
  for (const SearchResult& hit : *hits) out.push_back(SegmentSearchResult{hit.id, hit.distance, hit.id});
  return out;
}

std::vector<SegmentSearchResult> FrozenSegment::search_with_filter(
    std::span<const float> query, std::size_t k, std::size_t ef,
    const SlotPredicate& predicate) const {
  Result<std::vector<SearchResult>, HNSWError> hits =
      hnsw::search_with_filter(index_, query, k, ef, NodePredicate(predicate));
  std::vector<SegmentSearchResult> out;
  if (!hits) return out;
  out.reserve(hits->size());
  for (const SearchResult& hit : *hits) out.push_back(SegmentSearchResult{hit.id, hit.distance, hit.id});
  return out;
}

std::vector<SegmentSearchResult> FrozenSegment::search_with_filter(
    std::span<const float> query, std::size_t k, std::size_t ef, const SlotBitset& slots) const {
  // The first bitmap search of a segment pays for reading every node record into the slot table;
  // later ones reuse the array. The span stays valid during the search because the segment owns
  // the table and the array does not change once built.
  Result<std::vector<SearchResult>, HNSWError> hits =
      hnsw::search_with_filter(index_, query, k, ef,
                               FrozenBitsetFilter{&slots, slot_table_->get(index_.storage())});
  std::vector<SegmentSearchResult> out;
  if (!hits) return out;
  out.reserve(hits->size());
  for (const SearchResult& hit : *hits) out.push_back(SegmentSearchResult{hit.id, hit.distance, hit.id});
  return out;
}

}  // namespace quorvex::hnsw
