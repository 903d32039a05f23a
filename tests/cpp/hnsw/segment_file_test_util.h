// Helpers shared by the segment-file, persistence and merge tests: a
// temporary directory, whole-file reads and writes, graphs and segments
// built from fixed seeds, and a comparison of two graphs node by node.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/vector/hnsw/parallel_build.h"
#include "src/vector/hnsw/segment.h"
#include "tests/cpp/hnsw/graph_test_util.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::hnsw::testing {

using quorvex::test_support::TempDir;

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A frozen segment over n clustered vectors, node i standing for slot
// 1000 + i.
inline FrozenSegment make_segment(std::size_t n, std::size_t d, std::uint64_t id,
                                  std::uint64_t seed = 7, bool sq8 = false,
                                  Metric metric = Metric::L2, HNSWParams params = {}) {
  const auto data = clustered_vectors(n, d, seed);
  HNSWIndex index = build_parallel_from_refs(d, params, metric, sq8, as_spans(data)).value();
  for (std::uint32_t i = 0; i < index.len(); ++i) index.storage().set_slot(i, 1000 + i);
  return FrozenSegment(std::move(index), id);
}

// Every observable part of two graphs is equal: layout, records byte for
// byte, entry point, parameters, metric, SQ8 state, side arrays, upper links.
inline void expect_same_graph(const HNSWIndex& a, const HNSWIndex& b) {
  const NodeStorage& x = a.storage();
  const NodeStorage& y = b.storage();
  ASSERT_EQ(x.len(), y.len());
  EXPECT_EQ(x.node_size(), y.node_size());
  EXPECT_EQ(x.dimensions(), y.dimensions());
  EXPECT_EQ(x.max_neighbors(), y.max_neighbors());
  EXPECT_TRUE(std::ranges::equal(x.record_bytes(), y.record_bytes()));
  EXPECT_EQ(a.entry_point(), b.entry_point());
  EXPECT_EQ(a.params(), b.params());
  EXPECT_EQ(a.distance_fn(), b.distance_fn());
  EXPECT_EQ(x.is_sq8(), y.is_sq8());
  EXPECT_EQ(x.sq8_trained(), y.sq8_trained());
  ASSERT_EQ(x.sq8_params().has_value(), y.sq8_params().has_value());
  if (x.sq8_params()) {
    EXPECT_EQ(x.sq8_params()->scale, y.sq8_params()->scale);
    EXPECT_EQ(x.sq8_params()->offset, y.sq8_params()->offset);
  }
  EXPECT_TRUE(std::ranges::equal(x.norms(), y.norms()));
  EXPECT_TRUE(std::ranges::equal(x.sq8_sums(), y.sq8_sums()));
  EXPECT_EQ(testing::check_kept_cosine_norms(a), "");
  EXPECT_EQ(testing::check_kept_cosine_norms(b), "");
  for (std::uint32_t i = 0; i < x.len(); ++i) {
    ASSERT_EQ(x.upper_neighbors().upper_level_count(i), y.upper_neighbors().upper_level_count(i))
        << "node " << i;
    for (std::uint32_t l = 1; l <= x.upper_neighbors().upper_level_count(i); ++l) {
      EXPECT_TRUE(std::ranges::equal(x.neighbors_at_level_cow(i, l).ids(),
                                     y.neighbors_at_level_cow(i, l).ids()))
          << "node " << i << " level " << l;
    }
  }
}

}  // namespace quorvex::hnsw::testing
