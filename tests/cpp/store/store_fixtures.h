// Small helpers shared by the compaction, optimize and merge tests: seeded
// records, batch writes and self-search checks.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::store::testing {

using quorvex::test_support::TempDir;

inline std::vector<float> random_vector(std::mt19937& rng, std::size_t dims) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(dims);
  for (float& x : v) x = dist(rng);
  return v;
}

// Items "<prefix><i>" for i in [first, first + count) with seeded vectors
// and metadata {"cat": i % 3, "even": i is even}.
inline std::vector<BatchItem> make_items(std::size_t first, std::size_t count, std::size_t dims,
                                         std::uint32_t seed, const std::string& prefix = "r") {
  std::mt19937 rng(seed);
  std::vector<BatchItem> items;
  for (std::size_t i = first; i < first + count; ++i) {
    items.push_back(BatchItem{fmt::format("{}{}", prefix, i), Vector{random_vector(rng, dims)},
                              Json{{"cat", std::uint64_t{i % 3}}, {"even", i % 2 == 0}}});
  }
  return items;
}

inline std::unique_ptr<VectorStore> memory_store(std::size_t dims, bool quantization = false) {
  VectorStoreOptions options;
  options.dimensions = dims;
  options.quantization = quantization;
  auto store = options.build();
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

// How many of the live records find themselves as their own nearest result.
inline std::size_t self_hits(const VectorStore& store) {
  std::size_t hits = 0;
  for (const auto& [id, vector, metadata] : store.items()) {
    auto found = store.search_with_options(Vector{vector}, 1, std::nullopt, std::nullopt,
                                           std::nullopt);
    if (found.has_value() && !found->empty() && found->front().id == id) ++hits;
  }
  return hits;
}

}  // namespace quorvex::store::testing
