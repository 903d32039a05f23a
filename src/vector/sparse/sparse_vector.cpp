#include "src/vector/sparse/sparse_vector.h"

#include <algorithm>
#include <cmath>

#include "src/common/debug_format.h"

namespace quorvex::sparse {

SparseResult<SparseVector> SparseVector::from_pairs(
    std::vector<std::pair<std::uint32_t, float>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  indices.reserve(pairs.size());
  values.reserve(pairs.size());
  for (const auto& [index, weight] : pairs) {
    // A repeat is dropped before its weight is looked at: the caller's first
    // pair for an index is the one that counts.
    if (!indices.empty() && indices.back() == index) continue;
    indices.push_back(index);
    values.push_back(weight);
  }
  for (const float weight : values) {
    if (!std::isfinite(weight)) {
      return make_error(
          SparseError::format("sparse vector weights must be finite, found {}", format_f32(weight)));
    }
  }
  return SparseVector(std::move(indices), std::move(values));
}

}  // namespace quorvex::sparse
