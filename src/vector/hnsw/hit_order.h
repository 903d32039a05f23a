// Sorting layer-search hits nearest first: distance in the IEEE total order
// with every NaN last (src/common/float_order.h), then node id ascending.
//
// The comparator form of that order branches on NaN twice and on the id per
// comparison; the build sorts a hit list after every layer search and before
// every pruning, so the order is folded into one unsigned 64-bit key per hit
// (distance key above, id below) and the keys are sorted instead. Keys of
// distinct (distance, id) pairs compare exactly as the comparator does, so
// the result is the same sequence; distances keep their bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "src/common/float_order.h"
#include "src/vector/hnsw/layer_search.h"

namespace quorvex::hnsw {

// A hit with its sort key; scratch of `sort_hits_nearest_first`.
struct KeyedHit {
  std::uint64_t key;
  float distance;
};

// Numbers in the IEEE total order (-inf < … < -0 < +0 < … < +inf) map to
// increasing keys below 0xFFFFFFFF; every NaN maps to 0xFFFFFFFF.
// (The signed total-order key with its sign bit flipped, so that it orders
// as an unsigned number.)
[[nodiscard]] inline std::uint32_t distance_order_key(float distance) {
  if (std::isnan(distance)) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(quorvex::detail::total_order_key(distance)) ^ 0x80000000u;
}

[[nodiscard]] inline std::uint64_t hit_order_key(float distance, std::uint32_t id) {
  return std::uint64_t{distance_order_key(distance)} << 32 | id;
}

// Sorts `hits` nearest first in the order above. `scratch` is reused storage.
inline void sort_hits_nearest_first(std::vector<LayerHit>& hits, std::vector<KeyedHit>& scratch) {
  scratch.clear();
  for (const auto& [id, distance] : hits) scratch.push_back({hit_order_key(distance, id), distance});
  std::sort(scratch.begin(), scratch.end(),
            [](const KeyedHit& a, const KeyedHit& b) { return a.key < b.key; });
  for (std::size_t i = 0; i < scratch.size(); ++i) {
    hits[i] = {static_cast<std::uint32_t>(scratch[i].key), scratch[i].distance};
  }
}

}  // namespace quorvex::hnsw
