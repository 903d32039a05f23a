/*
 * Creates empty graphs, checking the parameters first and the SQ8 limits second, and measures a
 * float query against one stored node, preferring SQ8 codes where the graph has them.
 */
#include "src/vector/hnsw/index.h"

#include <string>

namespace quorvex::hnsw {

Result<void, HNSWError> HNSWIndex::validate_l2_required(Metric metric, const char* what) {
  if (metric != Metric::L2) {
    return make_error(HNSWError::InvalidParams{std::string(what) + " only supports L2 distance function"});
  }
  return {};
}

Result<HNSWIndex, HNSWError> HNSWIndex::create(std::size_t dimensions, const HNSWParams& params,
                                               Metric metric, bool use_sq8) {
  if (auto valid = params.validate(); !valid) {
    return make_error(HNSWError::InvalidParams{std::move(valid).error()});
  }
  if (use_sq8) {
    TRY(validate_l2_required(metric, "SQ8 quantization"));
    // Wider vectors could never train (the code dot product would overflow)
    // and would stay in the training buffer, which no segment file stores.
    if (dimensions > SQ8_MAX_DIMENSIONS) {
      return make_error(
          HNSWError::InvalidParams{"SQ8 quantization supports at most 65,535 dimensions"});
    }
  }
  NodeStorage storage = use_sq8 ? NodeStorage::new_sq8(dimensions, params.m, params.max_level)
                                : NodeStorage::create(dimensions, params.m, params.max_level);
  // The level generator starts at params.seed, so two graphs given the same parameters and the
  // same sequence of inserts draw the same levels.
  return HNSWIndex(std::move(storage), std::nullopt, params, metric, params.seed);
}

Result<float, HNSWError> HNSWIndex::distance_cmp(std::span<const float> query,
                                                 std::uint32_t id) const {
  if (storage_.is_sq8()) {
    // The query is prepared anew on each call, a cost paid per distance. A query that cannot be
    // prepared and a node without codes both fall through to the dequantized vector, so
    // VectorNotFound comes up only when neither form of the node exists.
    if (const auto prep = storage_.prepare_query(query)) {
      if (const auto d = storage_.distance_sq8(*prep, id)) return *d;
    }
    const auto vector = storage_.get_dequantized(id);
    if (!vector) return make_error(HNSWError::VectorNotFound{id});
    return distance::distance_for_comparison(distance_fn_, query, *vector);
  }
  return distance::distance_for_comparison(distance_fn_, query, storage_.vector(id));
}

}  // namespace quorvex::hnsw
