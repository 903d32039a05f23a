// Batch inserts, which link their nodes on several threads; kept apart from
// the other insert tests so that the ThreadSanitizer build compiles only
// these.
#include "src/vector/hnsw/insert.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cpp/hnsw/graph_test_util.h"
#include "tests/cpp/hnsw/insert_fixture.h"

namespace quorvex::hnsw {
namespace {

using insert_testing::has;
using insert_testing::list_at;
using insert_testing::make_index;
using insert_testing::reference_levels;

// Node levels are random but reproducible from the seed, so the expected entry point can be worked
// out independently of the threads that link the nodes.
TEST(BatchInsert, LinksEveryNodeAndPicksTheEarliestHighestAsEntryPoint) {
  HNSWParams params;
  params.m = 4;
  params.ef_construction = 20;
  params.ml = 1.0f;
  const auto data = testing::clustered_vectors(700, 8, 12);
  HNSWIndex index = make_index(8, Metric::L2, params);
  // The empty batch runs first on purpose: had it added a node or drawn a level, the ids from 0
  // and the reference levels below would no longer match.
  const auto empty = batch_insert(index, std::span<const std::vector<float>>());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const auto ids = batch_insert(index, data);
  ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
  ASSERT_EQ(ids->size(), data.size());
  for (std::uint32_t i = 0; i < ids->size(); ++i) EXPECT_EQ((*ids)[i], i);
  const auto levels = reference_levels(params.seed, params.ml, params.max_level, data.size());
  const std::uint8_t top = *std::max_element(levels.begin(), levels.end());
  // Ties go to the lowest id: levels 0, 2, 1, 2 would give node 1.
  const auto earliest = static_cast<std::uint32_t>(
      std::find(levels.begin(), levels.end(), top) - levels.begin());
  EXPECT_EQ(index.entry_point(), std::optional<std::uint32_t>(earliest));
  // A node must not end up in its own neighbour list.
  EXPECT_FALSE(has(list_at(index, 0, 0), 0));
  EXPECT_EQ(testing::check_graph_invariants(index), "");
  const auto hit = search(index, data[123], 1, 32);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ((*hit)[0].id, 123u);
}

TEST(BatchInsert, FirstBadVectorInInputOrderFailsBeforeAnyNode) {
  // The NaN at 4000 and the three-component vector at 2500 fail with different errors, so the
  // message shows which one was reported.
  auto data = testing::clustered_vectors(5000, 4, 1);
  data[4000][1] = std::numeric_limits<float>::quiet_NaN();
  data[2500].pop_back();
  HNSWIndex index = make_index(4);
  const auto r = batch_insert(index, data);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Dimension mismatch: expected 4, got 3");
  EXPECT_EQ(index.len(), 0u);
  // An unmoved generator state means no level was drawn for the 2500 good vectors ahead of the bad
  // one.
  EXPECT_EQ(index.rng_state(), HNSWParams{}.seed);
}

}  // namespace
}  // namespace quorvex::hnsw
