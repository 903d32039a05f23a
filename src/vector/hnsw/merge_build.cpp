/*
 * Turns a list of frozen segments into one graph in two stages: gathering rows and slots as
 * parallel arrays, then building over them. Position is the only link between a row and its slot,
 * so both stages must keep the two arrays in step. The rows are spans, so their backing memory has
 * to outlive the build that reads them.
 */
#include "src/vector/hnsw/merge_build.h"

#include <algorithm>
#include <utility>

#include "src/common/invariant.h"
#include "src/vector/hnsw/parallel_build.h"
#include "src/vector/hnsw/reorder.h"

namespace quorvex::hnsw {

void write_slots(NodeStorage& storage, std::span<const std::uint32_t> slots) {
  // Clamping to the shorter side leaves surplus slots unused and surplus nodes with the slot they
  // had.
  const std::size_t n = std::min(slots.size(), storage.len());
  for (std::size_t i = 0; i < n; ++i) storage.set_slot(static_cast<std::uint32_t>(i), slots[i]);
}

Result<CollectedVectors, HNSWError> collect_from_segments(const FrozenList& segments) {
  CollectedVectors out;
  std::size_t total = 0;
  bool all_external = true;
  for (const FrozenSegmentPtr& segment : segments) {
    total += segment->len();
    // One segment without external rows sends the whole list down the copying path. An empty list
    // stays true and returns empty arrays.
    all_external = all_external && segment->index().storage().has_external_rows();
  }
  out.rows.reserve(total);
  out.slots.reserve(total);
  if (all_external) {
    // The merged graph reads the same rows; nothing is copied.
    for (const FrozenSegmentPtr& segment : segments) {
      const NodeStorage& storage = segment->index().storage();
      for (const std::shared_ptr<const void>& owner : storage.row_owners()) {
        // Segments can share an owner; comparing pointers keeps one reference to each.
        if (std::find(out.row_owners.begin(), out.row_owners.end(), owner) == out.row_owners.end()) {
          out.row_owners.push_back(owner);
        }
      }
      const auto n = static_cast<std::uint32_t>(storage.len());
      for (std::uint32_t node = 0; node < n; ++node) {
        // With segments of 3 and 2 nodes, the second segment's node 0 lands at index 3.
        out.rows.push_back(storage.vector(node));
        out.slots.push_back(storage.slot(node));
      }
    }
    return out;
  }
  out.vectors.reserve(total);
  for (const FrozenSegmentPtr& segment : segments) {
    const NodeStorage& storage = segment->index().storage();
    const auto n = static_cast<std::uint32_t>(storage.len());
    for (std::uint32_t node = 0; node < n; ++node) {
      std::optional<std::vector<float>> vector = storage.get_dequantized(node);
      // The reported node number is local to its segment, not a position in the output.
      if (!vector.has_value()) return make_error(HNSWError(HNSWError::VectorNotFound{node}));
      out.vectors.push_back(std::move(*vector));
      out.slots.push_back(storage.slot(node));
    }
  }
  // Spans are taken once every vector is in place; they point at the inner buffers.
  out.rows.assign(out.vectors.begin(), out.vectors.end());
  return out;
}

Result<MergedIndex, HNSWError> build_merged_index(
    const SegmentConfig& config, std::span<const std::span<const float>> vectors,
    std::span<const std::uint32_t> slots, const std::atomic<bool>* cancel,
    std::span<const std::shared_ptr<const void>> row_owners) {
  check_invariant(vectors.size() == slots.size(), "Segment build needs one slot per vector");
  const auto start = std::chrono::steady_clock::now();
  ASSIGN_OR_RETURN(HNSWIndex index,
                   build_parallel_from_refs(config.dimensions, config.params, config.distance_fn,
                                            config.quantization, vectors, cancel,
                                            row_owners.empty() ? nullptr : row_owners.front()));
  // Asks the built storage, since passing owners doesn't prove it kept external rows. The build
  // received just the first owner.
  if (index.storage().has_external_rows()) {
    for (const std::shared_ptr<const void>& owner : row_owners) index.storage().use_external_rows(owner);
  }
  // Reordering refuses (and saving loses) an SQ8 graph whose vectors still
  // sit in the training buffer.
  index.storage().flush_sq8_training();
  // Must precede the reordering, which can renumber nodes: afterwards, position i may no longer be
  // vectors[i].
  write_slots(index.storage(), slots);
  if (!index.is_empty()) (void)optimize_cache_locality(index);
  // Covers build, training flush, slot writes and reordering, but not collection.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return MergedIndex{std::move(index),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)};
}

}  // namespace quorvex::hnsw
