// Comparison distances from one vector to a list of stored rows, in one
// batched kernel call per metric. The graph insert and the parallel build
// both measure a candidate list this way; they differ only in where a row's
// Cosine norm comes from.
#pragma once

#include <cstddef>
#include <span>

#include "src/distance/metric.h"
#include "src/distance/ops.h"

namespace quorvex::hnsw {

// out[i] ← the comparison distance from `query` to rows[i] under `metric`:
// squared L2, the negated dot product, or the Cosine distance from the dot
// product with `query_norm` and row_norm(i) (read under Cosine only).
template <class RowNorm>
inline void measure_rows(Metric metric, std::span<const float> query, float query_norm,
                         std::span<const float* const> rows, RowNorm&& row_norm, std::span<float> out) {
  switch (metric) {
    case Metric::Cosine:
      distance::dot_product_rows(query, rows, out);
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = distance::cosine_from_dot(out[i], query_norm, row_norm(i));
      }
      return;
    case Metric::InnerProduct:
      distance::dot_product_rows(query, rows, out);
      for (float& d : out) d = -d;
      return;
    case Metric::L2:
      break;
  }
  distance::l2_distance_squared_rows(query, rows, out);
}

}  // namespace quorvex::hnsw
