// `HNSWIndex`: one HNSW graph — its node storage, entry point, build
// parameters, metric and the state of its level generator.
//
// This header fixes the structure and its constructor; search, insertion,
// the parallel build and reordering operate on it through the accessors.
//
// Thread safety: no lock of its own. A mutable segment guards its graph with
// a reader-writer lock; frozen graphs are immutable and read concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/common/result.h"
#include "src/distance/metric.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/types.h"

namespace quorvex::hnsw {

using distance::Metric;

// Dimensions above this can never train SQ8 (its u32 code dot product would
// overflow), so an SQ8 graph refuses them up front.
inline constexpr std::size_t SQ8_MAX_DIMENSIONS = compression::SQ8_MAX_DIMENSIONS;

class HNSWIndex {
 public:
  // An empty graph: validates `params` (failure → InvalidParams with the
  // validation text); with `use_sq8` the metric must be L2 ("SQ8
  // quantization only supports L2 distance function") and D at most 65,535
  // ("SQ8 quantization supports at most 65,535 dimensions"). No entry point,
  // no nodes, rng_state = params.seed. Nothing is allocated.
  [[nodiscard]] static Result<HNSWIndex, HNSWError> create(std::size_t dimensions,
                                                           const HNSWParams& params, Metric metric,
                                                           bool use_sq8 = false);
  [[nodiscard]] static Result<HNSWIndex, HNSWError> new_with_sq8(std::size_t dimensions,
                                                                 const HNSWParams& params,
                                                                 Metric metric) {
    return create(dimensions, params, metric, true);
  }
  // InvalidParams("{what} only supports L2 distance function") unless L2.
  [[nodiscard]] static Result<void, HNSWError> validate_l2_required(Metric metric,
                                                                    const char* what);

  // Assembles a graph from parts (a loaded segment, a finished build).
  HNSWIndex(NodeStorage storage, std::optional<std::uint32_t> entry_point, HNSWParams params,
            Metric distance_fn, std::uint64_t rng_state)
      : storage_(std::move(storage)),
        entry_point_(entry_point),
        params_(params),
        distance_fn_(distance_fn),
        rng_state_(rng_state) {
    if (distance_fn_ == Metric::Cosine) storage_.ensure_cosine_norms();
  }

  HNSWIndex(HNSWIndex&&) noexcept = default;
  HNSWIndex& operator=(HNSWIndex&&) noexcept = default;

  [[nodiscard]] const NodeStorage& storage() const { return storage_; }
  [[nodiscard]] NodeStorage& storage() { return storage_; }
  [[nodiscard]] std::optional<std::uint32_t> entry_point() const { return entry_point_; }
  void set_entry_point(std::optional<std::uint32_t> entry_point) { entry_point_ = entry_point; }
  [[nodiscard]] const HNSWParams& params() const { return params_; }
  [[nodiscard]] Metric distance_fn() const { return distance_fn_; }
  [[nodiscard]] std::uint64_t rng_state() const { return rng_state_; }
  void set_rng_state(std::uint64_t state) { rng_state_ = state; }
  [[nodiscard]] std::size_t len() const { return storage_.len(); }
  [[nodiscard]] bool is_empty() const { return storage_.is_empty(); }
  [[nodiscard]] std::size_t dimensions() const { return storage_.dimensions(); }

  // Comparison distance between a float query and node `id`. SQ8: the code
  // distance when the query can be prepared and the node has codes, else the
  // metric against the dequantized vector (none → VectorNotFound(id)).
  // Precondition: query.size() == dimensions(), id < len().
  [[nodiscard]] Result<float, HNSWError> distance_cmp(std::span<const float> query,
                                                      std::uint32_t id) const;

 private:
  NodeStorage storage_;
  std::optional<std::uint32_t> entry_point_;
  HNSWParams params_;
  Metric distance_fn_ = Metric::L2;
  std::uint64_t rng_state_ = 0;
};

}  // namespace quorvex::hnsw
