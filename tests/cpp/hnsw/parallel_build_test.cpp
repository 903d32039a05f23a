/*
 * Checks the parallel HNSW build by what it returns: record bytes, levels, lists, error texts and
 * the result of check_graph_invariants, where an empty string means a valid graph. Tests go
 * through build_parallel_from_refs, usually by way of the local build helper. Those that need the
 * builder's own numbers drive a ParallelBuilder by hand: create, build, read counters or levels,
 * then into_index on the moved builder. The first 512 rows are inserted serially, so byte
 * comparisons use at most that many rows, while larger inputs are checked by properties that hold
 * under any thread interleaving.
 */
#include "src/vector/hnsw/parallel_build.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/hnsw/insert.h"
#include "tests/cpp/hnsw/graph_test_util.h"

namespace quorvex::hnsw {
namespace {

using testing::as_spans;

HNSWParams small_params() {
  HNSWParams p;
  p.m = 6;
  p.ef_construction = 32;
  return p;
}

// The dimension count comes from the first row, so a later row of another length is the one
// refused. Empty data has no first row and falls back to 4. The spans point into data, which must
// stay unchanged until the call returns.
Result<HNSWIndex, HNSWError> build(const std::vector<std::vector<float>>& data,
                                   const HNSWParams& params, Metric metric = Metric::L2,
                                   bool sq8 = false) {
  const auto spans = as_spans(data);
  return build_parallel_from_refs(data.empty() ? 4 : data[0].size(), params, metric, sq8, spans);
}

std::vector<std::uint8_t> levels_of(const HNSWIndex& index) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t i = 0; i < index.len(); ++i) out.push_back(index.storage().level(i));
  return out;
}

TEST(ParallelBuild, EmptyAndSingleInputs) {
  auto empty = build_parallel_from_refs(4, small_params(), Metric::L2, false, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_FALSE(empty->entry_point().has_value());

  auto one = build({{1, 2, 3, 4}}, small_params());
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->len(), 1u);
  EXPECT_EQ(one->entry_point(), std::optional<std::uint32_t>(0));
  EXPECT_EQ(one->storage().neighbor_count(0), 0u);
}

TEST(ParallelBuild, SerialPrefixIsDeterministicAndOnlyTheRestRunsInParallel) {
  const auto data = testing::clustered_vectors(513, 12, 4);
  // Exactly the serial prefix: one more row would be inserted by the pool.
  const std::vector<std::vector<float>> first512(data.begin(), data.begin() + 512);
  auto a = build(first512, small_params());
  auto b = build(first512, small_params());
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  const auto ra = a->storage().record_bytes();
  const auto rb = b->storage().record_bytes();
  // The four-iterator form of std::equal also compares the lengths, so a shorter range cannot pass
  // as a matching prefix.
  EXPECT_TRUE(std::equal(ra.begin(), ra.end(), rb.begin(), rb.end()));
  EXPECT_EQ(a->entry_point(), b->entry_point());
  EXPECT_EQ(testing::check_graph_invariants(*a), "");
  // The record bytes hold the level-0 lists only, so the upper lists, from level 1 up, are
  // compared separately.
  for (std::uint32_t i = 0; i < a->len(); ++i) {
    for (std::size_t l = 1; l <= a->storage().level(i); ++l) {
      const auto la = a->storage().neighbors_at_level_cow(i, l);
      const auto lb = b->storage().neighbors_at_level_cow(i, l);
      EXPECT_TRUE(std::equal(la.begin(), la.end(), lb.begin(), lb.end()));
    }
  }

  // With 512 rows the parallel count must be 512 - 512 = 0, and with 513 rows it must be 1.
  for (const std::size_t n : {512u, 513u}) {
    auto builder = ParallelBuilder::create(12, small_params(), Metric::L2, false);
    ASSERT_TRUE(builder.has_value());
    const auto spans = as_spans(data);
    ASSERT_TRUE(builder->build(std::span(spans).first(n)).has_value());
    EXPECT_EQ(builder->parallel_inserted(), n - 512) << n;
  }
}

TEST(ParallelBuild, RowsOfOneArrayBuildTheSameGraphAsSeparateRows) {
  const auto data = testing::clustered_vectors(400, 10, 13);
  std::vector<float> flat;
  for (const auto& v : data) flat.insert(flat.end(), v.begin(), v.end());
  std::vector<std::span<const float>> rows;
  // Row i starts at float i * 10, so row 3 covers floats 30 to 39. The spans point into flat,
  // which must not grow once they are taken. At 400 rows both builds stay in the serial prefix,
  // which is what makes their bytes comparable.
  for (std::size_t i = 0; i < data.size(); ++i) rows.emplace_back(flat.data() + i * 10, 10);
  auto from_array = build_parallel_from_refs(10, small_params(), Metric::Cosine, false, rows);
  auto from_rows = build(data, small_params(), Metric::Cosine);
  ASSERT_TRUE(from_array.has_value());
  ASSERT_TRUE(from_rows.has_value());
  const auto a = from_array->storage().record_bytes();
  const auto b = from_rows->storage().record_bytes();
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
}

TEST(ParallelBuild, LevelsFollowTheSeedAndTheIndexContinuesTheSequence) {
  HNSWParams params = small_params();
  // In the usual HNSW level draw a larger ml puts more nodes on upper levels, which gives the
  // comparison more than a run of zeros to match.
  params.ml = 1.0f;
  const auto data = testing::clustered_vectors(1800, 8, 9);
  auto built = build(data, params);
  ASSERT_TRUE(built.has_value());

  auto serial = HNSWIndex::create(8, params, Metric::L2);
  ASSERT_TRUE(serial.has_value());
  std::vector<std::uint8_t> drawn;
  // Draws 1801 levels from an index that holds no nodes but has the same parameters. The first
  // 1800 must be the built levels in row order, also for rows past the serial prefix. The last one
  // is kept for the insert below.
  for (std::size_t i = 0; i < data.size() + 1; ++i) drawn.push_back(random_level(*serial));
  EXPECT_EQ(levels_of(*built),
            std::vector<std::uint8_t>(drawn.begin(), drawn.end() - 1));

  // The built index must carry on the level sequence where the build stopped: restarting it would
  // give this node the first draw instead of the 1801st.
  const auto next = insert(*built, data[0]);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(built->storage().level(*next), drawn.back());
  EXPECT_EQ(testing::check_graph_invariants(*built), "");
}

TEST(ParallelBuild, FirstBadVectorInInputOrderFailsBeforeAnyNode) {
  auto data = testing::clustered_vectors(2000, 4, 2);
  // The infinity lies at row 1500 and the extra value at row 900, so the dimension error must come
  // first. Once row 900 is repaired, the same data fails on row 1500.
  data[1500][2] = std::numeric_limits<float>::infinity();
  data[900].push_back(1.0f);
  auto r = build(data, small_params());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Dimension mismatch: expected 4, got 5");
  data[900].pop_back();
  r = build(data, small_params());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Vector contains invalid values (NaN or Infinity)");
}

// Inputs large enough to be checked on the pool, with refusals in several
// stretches: the error is always that of the lowest refused position.
TEST(ParallelBuild, FirstBadVectorOfALargeInputWinsWhereverTheOthersLie) {
  enum class Fault { Longer, Shorter, NaN, Inf };
  // Faults are applied at the given positions, listed in no particular order. Position 0 must stay
  // unused for length faults, because build takes the expected dimension from that row.
  struct Case {
    std::vector<std::pair<std::size_t, Fault>> faults;
    const char* error;
  };
  const char* const DIMENSION = "Dimension mismatch: expected 4, got 5";
  const char* const SHORT = "Dimension mismatch: expected 4, got 3";
  const char* const INVALID = "Vector contains invalid values (NaN or Infinity)";
  // In the fourth case the lowest position is 100, a longer row, so "got 5" wins over the shorter
  // row at 8191. In the last case it is 12345, a shorter row, so "got 3" wins over the faults at
  // 17000 and 19000.
  const Case cases[] = {
      {{{19999, Fault::NaN}}, INVALID},
      {{{1, Fault::Longer}, {2, Fault::NaN}}, DIMENSION},
      {{{15000, Fault::Longer}, {3000, Fault::Inf}}, INVALID},
      {{{8192, Fault::Longer}, {8191, Fault::Shorter}, {100, Fault::Longer}}, DIMENSION},
      {{{17000, Fault::NaN}, {12345, Fault::Shorter}, {19000, Fault::Longer}}, SHORT},
  };
  const auto clean = testing::clustered_vectors(20000, 4, 2);
  for (const Case& c : cases) {
    // A fresh copy for each case, so that faults do not carry over into the next one.
    auto data = clean;
    for (const auto& [position, fault] : c.faults) {
      switch (fault) {
        case Fault::Longer: data[position].push_back(1.0f); break;
        case Fault::Shorter: data[position].pop_back(); break;
        case Fault::NaN: data[position][1] = std::numeric_limits<float>::quiet_NaN(); break;
        case Fault::Inf: data[position][3] = -std::numeric_limits<float>::infinity(); break;
      }
    }
    const auto r = build(data, small_params());
    ASSERT_FALSE(r.has_value()) << c.error;
    // The number printed on failure is the first fault listed, which need not be the lowest
    // position.
    EXPECT_EQ(r.error().to_string(), c.error) << c.faults.front().first;
  }
}

TEST(ParallelBuild, ParameterErrors) {
  const auto data = testing::clustered_vectors(10, 4, 2);
  HNSWParams bad = small_params();
  bad.m = 0;
  EXPECT_EQ(build(data, bad).error().to_string(), "Invalid parameters: M must be greater than 0");
  // The metric must be refused whether or not construction itself uses quantized distances.
  for (const bool quantized : {false, true}) {
    HNSWParams p = small_params();
    p.use_quantized_construction = quantized;
    EXPECT_EQ(build(data, p, Metric::Cosine, /*sq8=*/true).error().to_string(),
              "Invalid parameters: SQ8 quantization only supports L2 distance function");
  }
}

TEST(ParallelBuild, ListsStayWithinTargetsUnderHeavyOverflow) {
  // m = 2 gives level-0 targets of 4 against a build capacity of 64, so most
  // lists overflow and go through the final pruning.
  HNSWParams params;
  params.m = 2;
  params.ef_construction = 16;
  for (const Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    // 3000 rows go well past the serial prefix, so lists also overflow while other rows are being
    // inserted.
    const auto data = testing::clustered_vectors(3000, 6, 31, 8);
    auto index = build(data, params, metric);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(testing::check_graph_invariants(*index), "") << distance::metric_name(metric);
  }
}

// The built graph's records take exactly one record per node: no growth
// slack stays behind in the result.
TEST(ParallelBuild, ResultHoldsOneRecordPerNode) {
  // 1 and 65 rows stay within the serial prefix and 700 goes past it, so the exact capacity is
  // checked for both kinds of build.
  for (const std::size_t n : {std::size_t{1}, std::size_t{65}, std::size_t{700}}) {
    const auto data = testing::clustered_vectors(n, 8, 5);
    auto index = build(data, small_params());
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->storage().capacity(), n);
    EXPECT_EQ(index->storage().len(), n);
  }
}

// Graphs from a few thousand nodes have their records written by the pool:
// each record must still hold its own vector, norm, slot and level, and the
// lists must form a valid graph, on both sides of that threshold.
TEST(ParallelBuild, EveryNodeReachesItsOwnRecord) {
  for (const std::size_t n : {std::size_t{4095}, std::size_t{4096}, std::size_t{6001}}) {
    const auto data = testing::clustered_vectors(n, 8, 23);
    auto builder = ParallelBuilder::create(8, small_params(), Metric::L2, false);
    ASSERT_TRUE(builder.has_value());
    const auto spans = as_spans(data);
    ASSERT_TRUE(builder->build(spans).has_value());
    // Copied out first, because into_index is called on the moved builder and its levels must not
    // be read afterwards.
    const std::vector<std::uint8_t> levels(builder->levels().begin(), builder->levels().end());
    auto index = std::move(*builder).into_index();
    ASSERT_TRUE(index.has_value());
    const NodeStorage& storage = index->storage();
    ASSERT_EQ(storage.len(), n);
    EXPECT_EQ(storage.capacity(), n);
    ASSERT_EQ(storage.norms().size(), n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto stored = storage.vector(i);
      ASSERT_TRUE(std::equal(stored.begin(), stored.end(), data[i].begin(), data[i].end())) << n << " " << i;
      // The comparison below is exact, so the squares are added one by one in element order;
      // another grouping could round differently. Negative zero is the start value that leaves
      // every first term unchanged.
      float norm = -0.0f;
      for (const float x : data[i]) norm = norm + x * x;
      ASSERT_EQ(storage.norms()[i], norm) << n << " " << i;
      // No slots are passed to the build, so each node's slot is its own id.
      ASSERT_EQ(storage.slot(i), i) << n;
      ASSERT_EQ(storage.level(i), levels[i]) << n << " " << i;
    }
    EXPECT_EQ(testing::check_graph_invariants(*index), "") << n;
  }
}

TEST(ParallelBuild, Sq8GraphsComeBackTrainedOnBothPaths) {
  const auto data = testing::clustered_vectors(100, 8, 17);
  for (const bool quantized_construction : {false, true}) {
    HNSWParams params = small_params();
    params.use_quantized_construction = quantized_construction;
    auto index = build(data, params, Metric::L2, /*sq8=*/true);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    EXPECT_TRUE(index->storage().sq8_trained()) << quantized_construction;
    // Once trained, the storage must not keep the vectors gathered for training.
    EXPECT_TRUE(index->storage().training_buffer().empty());
    EXPECT_EQ(testing::check_graph_invariants(*index), "");
    // Searching for a stored row must return that row first, which shows that the quantized graph
    // can be searched straight after the build.
    const auto hit = search(*index, data[42], 1, 20);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ((*hit)[0].id, 42u);
  }
}

TEST(ParallelBuild, CancelFlagStopsTheBuild) {
  const auto data = testing::clustered_vectors(1000, 4, 3);
  const auto spans = as_spans(data);
  // Set before the call, so the outcome does not depend on timing.
  std::atomic<bool> cancel{true};
  auto r = build_parallel_from_refs(4, small_params(), Metric::L2, false, spans, &cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Storage error: Build cancelled");
}

// Run under ThreadSanitizer in CI: many threads insert into shared link
// tables, overflow lists and prune them while others read them.
TEST(ParallelBuildStress, ConcurrentInsertionKeepsTheGraphConsistent) {
  HNSWParams params;
  params.m = 3;
  params.ef_construction = 24;
  // Taller nodes mean that upper-level lists are contended too, not just those of level 0.
  params.ml = 1.0f;
  const auto data = testing::clustered_vectors(6000, 8, 77, 3);
  // Seeds 1000, 1001 and 1002 give different level sequences, and round 1 switches to Cosine. The
  // links depend on thread timing, so only the invariants and the node count are checked.
  for (int round = 0; round < 3; ++round) {
    params.seed = 1000 + static_cast<std::uint64_t>(round);
    auto index = build(data, params, round == 1 ? Metric::Cosine : Metric::L2);
    ASSERT_TRUE(index.has_value());
    ASSERT_EQ(index->len(), data.size());
    EXPECT_EQ(testing::check_graph_invariants(*index), "") << "round " << round;
  }
}

}  // namespace
}  // namespace quorvex::hnsw
