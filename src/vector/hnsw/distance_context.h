// `DistanceContext`: what a walk over the graph computes once about its
// query, and the distances from the query to nodes that every walk measures
// with (the layer search, the upper-level descent, the filtered search).
//
// Thread safety: only reads the graph's storage; as layer_search.h.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "src/distance/metric.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/record_view.h"
#include "src/vector/hnsw/types.h"

namespace quorvex::hnsw {

// A (node id, comparison distance) pair of a layer search, nearest first.
using LayerHit = std::pair<std::uint32_t, float>;

// Everything about the query that a layer search computes once. The storage
// and the query are borrowed for the context's lifetime. V is the record
// view for where the storage keeps its vectors (`dispatch_view`).
template <Distance D, class V = RecordView>
class DistanceContext {
 public:
  // `full_precision` drops the L2 norm decomposition and the SQ8 query
  // preparation, so distances use the stored (or dequantized) floats.
  DistanceContext(const NodeStorage& storage, std::span<const float> query, bool full_precision)
      : query_(query),
        allow_l2_decomposition_(!full_precision),
        storage_(storage),
        records_(storage) {
    if constexpr (std::same_as<D, L2>) {
      if (!full_precision) query_norm_sq_ = distance::dot_product(query, query);
    }
    if constexpr (std::same_as<D, Cosine>) {
      query_norm_ = std::sqrt(distance::dot_product(query, query));
    }
    if (!full_precision && storage.sq8_params().has_value()) {
      sq8_prep_ = storage.prepare_query(query);
    }
  }

  [[nodiscard]] std::span<const float> query() const { return query_; }
  [[nodiscard]] const NodeStorage& storage() const { return storage_; }
  [[nodiscard]] const V& records() const { return records_; }
  [[nodiscard]] bool has_batch() const { return sq8_prep_.has_value(); }
  // True when L2 distances of nodes with a stored norm come from the norm
  // decomposition (rule (a) of `compute`).
  [[nodiscard]] bool decomposes_l2() const {
    if constexpr (std::same_as<D, L2>) return allow_l2_decomposition_ && !storage_.is_sq8();
    return false;
  }
  [[nodiscard]] float query_norm_sq() const { return query_norm_sq_.value_or(0.0f); }

  // Comparison distance of one node, first applicable rule: (a) L2 with the
  // stored squared norm on float storage; (b) the SQ8 code distance; (c) the
  // dequantized vector of SQ8 storage (none → VectorNotFound); (d) the stored
  // floats (under Cosine divided by the kept norm where there is one).
  // `compute`, `compute_rows` and the collector's `collect` are forced in
  // line: with a loop for each view in one unit, the compiler's growth limit
  // would otherwise leave them as calls from the search loop.
  [[nodiscard]] [[gnu::always_inline]] Result<float, HNSWError> compute(std::uint32_t node) const {
    if constexpr (std::same_as<D, L2>) {
      if (allow_l2_decomposition_ && !storage_.is_sq8()) {
        if (const std::optional<float> norm = records_.norm(node)) {
          const float dot = distance::dot_product(query_, records_.vector(node));
          return (*norm + *query_norm_sq_) - 2.0f * dot;
        }
      }
    }
    if (sq8_prep_.has_value()) {
      if (const std::optional<float> d = storage_.distance_sq8(*sq8_prep_, node)) return *d;
    }
    if (storage_.is_sq8()) {
      const std::optional<std::vector<float>> v = storage_.get_dequantized(node);
      if (!v.has_value()) return make_error(HNSWError(HNSWError::VectorNotFound{node}));
      return D::distance_precomputed(query_, *v, query_norm_.value_or(0.0f));
    }
    if constexpr (std::same_as<D, Cosine>) {
      // The node's kept norm spares the second pass over its vector; the
      // bits are those of `cosine_distance_precomputed`.
      if (records_.has_cosine_norm(node)) {
        const float dot = distance::dot_product(query_, records_.vector(node));
        return distance::cosine_from_dot(dot, *query_norm_, records_.cosine_norm(node));
      }
    }
    return D::distance_precomputed(query_, records_.vector(node), query_norm_.value_or(0.0f));
  }

  // True when `compute_rows` serves: float storage, where every rule of
  // `compute` reads the node's floats.
  [[nodiscard]] bool has_rows() const { return !storage_.is_sq8(); }

  // `compute` of each of `ids` (at most ROW_GROUP) into out[0 … ids.size()−1],
  // bit for bit: the dot products (or squared differences) of the group run
  // side by side in one kernel call, where one node at a time would wait on
  // each node's serial lane sum. Only for `has_rows` contexts.
  static constexpr std::size_t ROW_GROUP = 4;
  [[nodiscard]] [[gnu::always_inline]] Result<void, HNSWError> compute_rows(
      std::span<const std::uint32_t> ids, float* out) const {
    std::array<const float*, ROW_GROUP> rows{};
    const std::size_t count = std::min(ids.size(), ROW_GROUP);
    for (std::size_t j = 0; j < count; ++j) {
      const std::span<const float> v = records_.vector(ids[j]);
      // A record of another length cannot share the kernel call; `compute`
      // handles (and refuses) it on its own.
      if (v.size() != query_.size()) {
        for (std::size_t i = 0; i < count; ++i) {
          ASSIGN_OR_RETURN(out[i], compute(ids[i]));
        }
        return {};
      }
      rows[j] = v.data();
    }
    const std::span<const float* const> row_span(rows.data(), count);
    const std::span<float> values(out, count);
    if constexpr (std::same_as<D, L2>) {
      if (!allow_l2_decomposition_) {
        distance::l2_distance_squared_rows(query_, row_span, values);
        return {};
      }
      distance::dot_product_rows(query_, row_span, values);
      for (std::size_t j = 0; j < count; ++j) {
        if (const std::optional<float> norm = records_.norm(ids[j])) {
          out[j] = (*norm + *query_norm_sq_) - 2.0f * out[j];
        } else {
          out[j] = D::distance_precomputed(query_, records_.vector(ids[j]), 0.0f);
        }
      }
    } else if constexpr (std::same_as<D, Cosine>) {
      distance::dot_product_rows(query_, row_span, values);
      for (std::size_t j = 0; j < count; ++j) {
        out[j] = records_.has_cosine_norm(ids[j])
                     ? distance::cosine_from_dot(out[j], *query_norm_, records_.cosine_norm(ids[j]))
                     : D::distance_precomputed(query_, records_.vector(ids[j]), *query_norm_);
      }
    } else {
      for (std::size_t j = 0; j < count; ++j) {
        out[j] = D::distance_precomputed(query_, records_.vector(ids[j]), 0.0f);
      }
    }
    return {};
  }

  // SQ8 code distances of `ids` into out[0 … ids.size()−1]; a node without
  // codes gets NaN, which the caller resolves through `compute`.
  void compute_batch(std::span<const std::uint32_t> ids, std::span<float> out) const {
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(ids.size()),
              std::numeric_limits<float>::quiet_NaN());
    storage_.distance_sq8_batch(*sq8_prep_, ids, out);
  }

 private:
  std::span<const float> query_;
  std::optional<float> query_norm_sq_;
  std::optional<float> query_norm_;
  bool allow_l2_decomposition_;
  std::optional<QueryPrep> sq8_prep_;
  const NodeStorage& storage_;
  V records_;
};

}  // namespace quorvex::hnsw
