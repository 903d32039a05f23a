/*
 * Exercises `HNSWIndex` without inserting through the graph: what a new index reports, which
 * constructor arguments are refused and with which text, and how `distance_cmp` measures a query
 * against a stored node. The distance test fills the node storage by hand, allocating a node
 * before setting its vector. That lets it visit an SQ8 index in each state: untrained with a
 * buffered vector, a node without any vector, and trained.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "src/vector/hnsw/index.h"

namespace quorvex::hnsw {
namespace {

std::string error_text(const Result<HNSWIndex, HNSWError>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

TEST(HNSWIndexStructure, NewGraphIsEmpty) {
  HNSWParams params;
  params.seed = 1234;
  for (Metric metric : {Metric::L2, Metric::Cosine, Metric::InnerProduct}) {
    auto index = HNSWIndex::create(16, params, metric);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->entry_point(), std::nullopt);
    EXPECT_TRUE(index->is_empty());
    // The generator state still equals the seed, so creating an index consumes no level draw.
    EXPECT_EQ(index->rng_state(), 1234u);
    EXPECT_EQ(index->distance_fn(), metric);
    EXPECT_EQ(index->params(), params);
    EXPECT_FALSE(index->storage().is_sq8());
    EXPECT_EQ(index->storage().capacity(), 0u);
  }
  auto sq8 = HNSWIndex::new_with_sq8(128, params, Metric::L2);
  ASSERT_TRUE(sq8.has_value());
  EXPECT_TRUE(sq8->storage().is_sq8());
  EXPECT_EQ(sq8->storage().node_size(), 320u);
}

TEST(HNSWIndexStructure, ConstructorErrors) {
  HNSWParams bad;
  // Both fields are invalid and SQ8 is requested as well; the expected text fixes that the
  // complaint about M is the one reported.
  bad.m = 0;
  bad.max_level = 0;
  EXPECT_EQ(error_text(HNSWIndex::create(4, bad, Metric::L2, true)),
            "Invalid parameters: M must be greater than 0");
  HNSWParams wide;
  wide.m = wide.ef_construction = 4096;
  EXPECT_EQ(error_text(HNSWIndex::create(4, wide, Metric::L2)),
            "Invalid parameters: M must be at most 2047");
  for (Metric metric : {Metric::Cosine, Metric::InnerProduct}) {
    EXPECT_EQ(error_text(HNSWIndex::new_with_sq8(4, HNSWParams(), metric)),
              "Invalid parameters: SQ8 quantization only supports L2 distance function");
  }
  // The two sides of the SQ8 limit: 65535 dimensions pass and 65536 are refused, while a float
  // index accepts 65536.
  EXPECT_EQ(error_text(HNSWIndex::new_with_sq8(65535, HNSWParams(), Metric::L2)), "ok");
  EXPECT_EQ(error_text(HNSWIndex::new_with_sq8(65536, HNSWParams(), Metric::L2)),
            "Invalid parameters: SQ8 quantization supports at most 65,535 dimensions");
  EXPECT_EQ(error_text(HNSWIndex::create(65536, HNSWParams(), Metric::L2)), "ok");
  auto invalid = HNSWIndex::create(4, bad, Metric::L2);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().is<HNSWError::InvalidParams>());
}

TEST(HNSWIndexStructure, DistanceCmp) {
  auto index = HNSWIndex::create(3, HNSWParams(), Metric::InnerProduct);
  ASSERT_TRUE(index.has_value());
  NodeStorage& s = index->storage();
  s.allocate_node();
  ASSERT_TRUE(s.set_vector(0, std::vector<float>{1, 2, 3}).has_value());
  const std::vector<float> q = {0.5f, -1.0f, 2.0f};
  // The inner product is negated so that a smaller value means a closer node: 0.5 - 2 + 6 = 4.5
  // gives -4.5. These values are exact in binary, so equality can be tested without a tolerance.
  EXPECT_EQ(index->distance_cmp(q, 0).value(), -(0.5f - 2.0f + 6.0f));

  auto sq8 = HNSWIndex::new_with_sq8(3, HNSWParams(), Metric::L2);
  ASSERT_TRUE(sq8.has_value());
  NodeStorage& t = sq8->storage();
  t.allocate_node();
  ASSERT_TRUE(t.set_vector(0, std::vector<float>{1, 2, 3}).has_value());
  // Untrained: exact distance to the buffered floats.
  EXPECT_EQ(sq8->distance_cmp(q, 0).value(), distance::l2_distance_squared(q, {{1, 2, 3}}));
  // A node with no buffered vector and no codes cannot be measured.
  t.allocate_node();
  auto missing = sq8->distance_cmp(q, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Vector not found: id 1");
  // Trained: the code distance.
  ASSERT_TRUE(t.set_vector(1, std::vector<float>{-1, 0, 4}).has_value());
  // Training is forced here instead of waiting for more vectors. The query must be prepared after
  // it, since the distance below is taken between codes.
  t.flush_sq8_training();
  ASSERT_TRUE(t.sq8_trained());
  const auto prep = t.prepare_query(q);
  EXPECT_EQ(sq8->distance_cmp(q, 1).value(), t.distance_sq8(*prep, 1).value());
}

}  // namespace
}  // namespace quorvex::hnsw
