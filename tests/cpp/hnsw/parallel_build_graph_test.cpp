// The graph a parallel build makes on one pool thread is fully determined by
// its inputs: these tests pin it, lists in order, levels and entry point, so
// that work on the build's speed cannot change a single decision unnoticed.
#include <tbb/task_arena.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/vector/hnsw/parallel_build.h"
#include "tests/cpp/hnsw/graph_test_util.h"

namespace quorvex::hnsw {
namespace {

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Clustered rows on a coarse grid (so that equal distances happen), a run of
// exact duplicates that overfills the lists around them, a scattering of
// repeated rows, and the zero vector, whose Cosine distances are NaN. Made
// from integer arithmetic only, so every platform draws the same floats.
std::vector<std::vector<float>> tie_heavy_rows(std::size_t n, std::size_t d) {
  std::uint64_t state = 0x5EED0000u + d;
  std::vector<std::vector<float>> centres(24, std::vector<float>(d));
  for (auto& c : centres) {
    for (float& x : c) x = static_cast<float>(static_cast<int>(splitmix(state) % 33) - 16) / 8.0f;
  }
  std::vector<std::vector<float>> rows(n, std::vector<float>(d));
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = centres[splitmix(state) % centres.size()];
    for (std::size_t k = 0; k < d; ++k) {
      rows[i][k] = c[k] + static_cast<float>(static_cast<int>(splitmix(state) % 9) - 4) / 16.0f;
    }
  }
  for (std::size_t i = 600; i < 760; ++i) rows[i] = rows[599];
  for (std::size_t i = 900; i < n; i += 37) rows[i] = rows[splitmix(state) % 900];
  rows[1000] = std::vector<float>(d, 0.0f);
  return rows;
}

// FNV-1a over every byte that describes the graph.
class GraphHash {
 public:
  void add(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) hash_ = (hash_ ^ b) * 0x100000001B3ull;
  }
  void add(std::uint32_t v) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                   static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 24)};
    add(bytes);
  }
  [[nodiscard]] std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xCBF29CE484222325ull;
};

// The records (vectors, levels, level-0 lists) plus every upper list and the
// entry point of the graph built on one pool thread.
std::uint64_t one_thread_graph_hash(Metric metric, std::size_t d) {
  HNSWParams params;
  params.m = 4;
  params.ef_construction = 40;
  params.seed = 7;
  const auto rows = tie_heavy_rows(1400, d);
  const auto spans = testing::as_spans(rows);
  tbb::task_arena one_thread(1);
  Result<HNSWIndex, HNSWError> index = make_error(HNSWError(HNSWError::EmptyIndex{}));
  one_thread.execute(
      [&] { index = build_parallel_from_refs(d, params, metric, /*use_sq8=*/false, spans); });
  EXPECT_TRUE(index.has_value());
  if (!index) return 0;
  EXPECT_EQ(testing::check_graph_invariants(*index), "");
  GraphHash hash;
  const NodeStorage& storage = index->storage();
  hash.add(storage.record_bytes());
  for (std::uint32_t node = 0; node < index->len(); ++node) {
    for (std::size_t l = 1; l <= storage.level(node); ++l) {
      const auto list = storage.neighbors_at_level_cow(node, l);
      hash.add(static_cast<std::uint32_t>(list.size()));
      for (const std::uint32_t id : list) hash.add(id);
    }
  }
  hash.add(index->entry_point().value_or(0xFFFFFFFFu));
  return hash.value();
}

TEST(ParallelBuildGraph, OneThreadBuildsArePinned) {
  struct Case {
    Metric metric;
    std::size_t dimensions;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {Metric::L2, 16, 0xf12118bc31ddc787ull},
      {Metric::L2, 128, 0xe3070f4a3df8bdf9ull},
      {Metric::Cosine, 16, 0x53067d8545e074e4ull},
      {Metric::Cosine, 128, 0x32314295be490a57ull},
      {Metric::InnerProduct, 16, 0xf2f666b2ca1a2f72ull},
      {Metric::InnerProduct, 128, 0xb2d89d19e8b86ee9ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt::format("{:016x}", one_thread_graph_hash(c.metric, c.dimensions)),
              fmt::format("{:016x}", c.expected))
        << distance::metric_name(c.metric) << " " << c.dimensions;
  }
}

}  // namespace
}  // namespace quorvex::hnsw
