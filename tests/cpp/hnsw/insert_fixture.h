// An index to insert into, the level sequence written out independently of
// the code under test, and a node's neighbour list, shared by the insert
// tests and the batch insert tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/hnsw/insert.h"

namespace quorvex::hnsw::insert_testing {

inline HNSWIndex make_index(std::size_t d, Metric metric = Metric::L2, HNSWParams params = {},
                     bool sq8 = false) {
  auto index = HNSWIndex::create(d, params, metric, sq8);
  EXPECT_TRUE(index.has_value());
  return std::move(*index);
}

// The level sequence written out independently of the code under test.
inline std::vector<std::uint8_t> reference_levels(std::uint64_t seed, float ml, std::uint8_t max_level,
                                           std::size_t n) {
  std::vector<std::uint8_t> out;
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 6364136223846793005ULL + 1ULL;
    const float u = static_cast<float>(state >> 32) / 4294967296.0f;
    const float x = -logf(u) * ml;
    std::uint8_t level = 0;
    if (x >= 255.0f) {
      level = 255;
    } else if (x > 0.0f) {
      level = static_cast<std::uint8_t>(x);
    }
    out.push_back(std::min<std::uint8_t>(level, static_cast<std::uint8_t>(max_level - 1)));
  }
  return out;
}

inline std::vector<std::uint32_t> list_at(const HNSWIndex& index, std::uint32_t node, std::size_t level) {
  const NeighborsCow l = index.storage().neighbors_at_level_cow(node, level);
  return {l.begin(), l.end()};
}

inline bool has(const std::vector<std::uint32_t>& v, std::uint32_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace quorvex::hnsw::insert_testing
