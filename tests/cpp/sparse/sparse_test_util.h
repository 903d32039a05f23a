// Helpers shared by the sparse-index tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "src/vector/sparse/sparse_index.h"
#include "src/vector/sparse/sparse_vector.h"

namespace quorvex::sparse::testing {

inline SparseVector make_vector(std::vector<std::pair<std::uint32_t, float>> pairs) {
  auto vector = SparseVector::from_pairs(std::move(pairs));
  EXPECT_TRUE(vector.has_value()) << vector.error().message();
  return vector.has_value() ? *vector : SparseVector();
}

// A vector of up to `max_nnz` distinct dimensions below `dims`. With
// `coarse` the weights come from a handful of values, so that equal scores
// are common.
inline SparseVector random_vector(std::mt19937& rng, std::uint32_t dims, std::size_t max_nnz,
                                  bool coarse) {
  std::uniform_int_distribution<std::size_t> nnz_dist(0, max_nnz);
  std::uniform_int_distribution<std::uint32_t> dim_dist(0, dims - 1);
  std::uniform_real_distribution<float> weight_dist(-1.0f, 2.0f);
  std::uniform_int_distribution<int> coarse_dist(-2, 4);
  std::vector<std::pair<std::uint32_t, float>> pairs;
  const std::size_t nnz = nnz_dist(rng);
  for (std::size_t i = 0; i < nnz; ++i) {
    const float weight = coarse ? static_cast<float>(coarse_dist(rng)) * 0.5f : weight_dist(rng);
    pairs.emplace_back(dim_dist(rng), weight);
  }
  return make_vector(std::move(pairs));
}

// The dot product as the index must compute it: f32, ascending dimension.
// None when the two vectors share no dimension.
inline std::optional<float> reference_dot(const SparseVector& a, const SparseVector& b) {
  std::optional<float> score;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a.indices()[i] < b.indices()[j]) {
      ++i;
    } else if (b.indices()[j] < a.indices()[i]) {
      ++j;
    } else {
      score = score.value_or(0.0f) + b.values()[j] * a.values()[i];
      ++i;
      ++j;
    }
  }
  return score;
}

}  // namespace quorvex::sparse::testing
