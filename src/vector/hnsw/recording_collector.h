// The construction search of an insert plan, keeping every distance it
// measures from the new vector (see `PendingDistances`).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "src/common/result.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/pending_distances.h"

namespace quorvex::hnsw {

// Lists neighbours as `StandardCollector` does and records each distance
// the layer search measures.
class RecordingCollector {
 public:
  // It lists exactly what `StandardCollector` lists.
  static constexpr bool LISTS_ONLY_COVERED_IDS = StandardCollector::LISTS_ONLY_COVERED_IDS;

  RecordingCollector(const NodeStorage& storage, PendingDistances& distances)
      : inner_(storage), distances_(distances) {}

  void prepare_entry_points(std::span<const std::uint32_t> entry_points, std::uint8_t level,
                            VisitedList& visited, NeighborList& out) const {
    inner_.prepare_entry_points(entry_points, level, visited, out);
  }

  [[gnu::always_inline]] void collect(std::uint32_t node, std::uint8_t level,
                                      const VisitedList& visited, NeighborList& out) const {
    inner_.collect(node, level, visited, out);
  }

  [[gnu::always_inline]] void measured(std::uint32_t node, float distance) {
    distances_.record(node, distance);
  }

 private:
  StandardCollector inner_;
  PendingDistances& distances_;
};

// `search_layer_for_construction`, the same hits, also recording into
// `distances` what it measures. Where that search compares quantized codes,
// whose distances the float re-selection does not use, nothing is recorded.
[[nodiscard]] Result<std::vector<LayerHit>, HNSWError> search_layer_for_construction_recording(
    const HNSWIndex& index, std::span<const float> query,
    std::span<const std::uint32_t> entry_points, std::size_t ef, std::uint8_t level,
    PendingDistances& distances);

}  // namespace quorvex::hnsw
