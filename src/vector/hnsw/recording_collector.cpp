/*
 * Runs the construction layer search over float vectors with a collector that hands each measured
 * distance to the caller's `PendingDistances`, in a loop compiled for the distance function and
 * the place of the vectors; SQ8 storage takes the plain search and leaves `distances` untouched.
 */
#include "src/vector/hnsw/recording_collector.h"

#include <type_traits>

#include "src/vector/hnsw/record_view.h"

namespace quorvex::hnsw {

Result<std::vector<LayerHit>, HNSWError> search_layer_for_construction_recording(
    const HNSWIndex& index, std::span<const float> query,
    std::span<const std::uint32_t> entry_points, std::size_t ef, std::uint8_t level,
    PendingDistances& distances) {
  const NodeStorage& storage = index.storage();
  if (storage.is_sq8()) {
    return search_layer_for_construction(index, query, entry_points, ef, level);
  }
  // Float storage: the full-precision search `search_layer_for_construction`
  // runs there.
  return dispatch_distance(index.distance_fn(), [&]<class D>(D) {
    return dispatch_view(storage, [&]<class V>(std::type_identity<V>) {
      const DistanceContext<D, V> ctx(storage, query, /*full_precision=*/true);
      // The collector keeps `distances` by reference, so the records remain with the caller after
      // it is gone.
      RecordingCollector collector(storage, distances);
      return search_layer_internal(entry_points, ctx, collector, ef, level, ef);
    });
  });
}

}  // namespace quorvex::hnsw
