// An insert worked out ahead (`plan_insert`, read-only) and written later
// (`apply_insert_plan`) must leave exactly the graph `insert` leaves, and a
// plan that is never written must leave no trace.
#include "src/vector/hnsw/insert.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tests/cpp/hnsw/graph_test_util.h"

namespace quorvex::hnsw {
namespace {

HNSWIndex make_index(std::size_t d, Metric metric, const HNSWParams& params, bool sq8 = false) {
  auto index = HNSWIndex::create(d, params, metric, sq8);
  EXPECT_TRUE(index.has_value());
  return std::move(*index);
}

// Small lists and a large level multiplier, so that lists fill and are
// pruned and nodes reach several levels.
HNSWParams small_params(std::size_t m = 3) {
  HNSWParams params;
  params.m = m;
  params.ef_construction = 12;
  params.ml = 1.2f;
  return params;
}

// Every observable part of a graph: node count, entry point, level draw
// state, the records (vectors, levels, level-0 lists) and every upper list.
std::string describe(const HNSWIndex& index) {
  const NodeStorage& storage = index.storage();
  std::string out = fmt::format("len {} entry {} rng {} norms {}\n", index.len(),
                                index.entry_point().value_or(UINT32_MAX), index.rng_state(),
                                fmt::join(storage.cosine_norms(), ","));
  const auto bytes = storage.record_bytes();
  out += fmt::format("records {}\n", fmt::join(bytes, ","));
  for (std::uint32_t id = 0; id < index.len(); ++id) {
    for (std::size_t level = 1; level <= storage.level(id); ++level) {
      const NeighborsCow list = storage.neighbors_at_level_cow(id, level);
      out += fmt::format("{}@{}: {}\n", id, level, fmt::join(list.begin(), list.end(), ","));
    }
  }
  return out;
}

TEST(InsertPlan, WrittenPlansLeaveTheGraphInsertLeaves) {
  // Wider lists give many re-selections per insert.
  struct Case {
    const char* name;
    Metric metric;
    bool kept_norms;
    std::size_t m = 3;
  };
  const std::size_t n = testing::SANITIZED_BUILD ? 120 : 400;
  for (const Case c : {Case{"l2", Metric::L2, false}, Case{"cosine", Metric::Cosine, false},
                       Case{"cosine, kept norms", Metric::Cosine, true},
                       Case{"inner product", Metric::InnerProduct, false},
                       Case{"l2, wide lists", Metric::L2, false, 10}}) {
    const auto data = testing::clustered_vectors(n, 6, 17, 5);
    HNSWIndex plain = make_index(6, c.metric, small_params(c.m));
    HNSWIndex planned = make_index(6, c.metric, small_params(c.m));
    if (c.kept_norms) {
      plain.storage().ensure_cosine_norms();
      planned.storage().ensure_cosine_norms();
    }
    std::size_t upper = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(insert(plain, data[i]).has_value());
      auto plan = plan_insert(planned, data[i]);
      ASSERT_TRUE(plan.has_value() && plan->has_value()) << c.name << " " << i;
      if ((*plan)->level > 0) ++upper;
      const auto node = apply_insert_plan(planned, data[i], **plan);
      ASSERT_TRUE(node.has_value()) << c.name << " " << i;
      EXPECT_EQ(*node, i);
    }
    EXPECT_GT(upper, n / 10) << c.name;
    EXPECT_EQ(describe(planned), describe(plain)) << c.name;
    EXPECT_EQ(testing::check_graph_invariants(planned), "") << c.name;
  }
}

TEST(InsertPlan, WideVectorsAndLongListsLeaveTheGraphInsertLeaves) {
  // The lists of the test above are short and its vectors narrow. Here
  // 45 floats bring every kernel block and the tail into each distance, and
  // level-0 lists of 16 are re-selected from their remembered kept counts,
  // each pair measured with either node as the query.
  struct Case {
    const char* name;
    Metric metric;
    bool kept_norms;
  };
  const std::size_t n = testing::SANITIZED_BUILD ? 150 : 500;
  const std::size_t d = 45;
  HNSWParams params;
  params.m = 8;
  params.ef_construction = 32;
  params.ml = 0.7f;
  for (const Case c : {Case{"l2", Metric::L2, false}, Case{"cosine", Metric::Cosine, false},
                       Case{"cosine, kept norms", Metric::Cosine, true},
                       Case{"inner product", Metric::InnerProduct, false}}) {
    const auto data = testing::clustered_vectors(n, d, 29, 6);
    HNSWIndex plain = make_index(d, c.metric, params);
    HNSWIndex planned = make_index(d, c.metric, params);
    if (c.kept_norms) {
      plain.storage().ensure_cosine_norms();
      planned.storage().ensure_cosine_norms();
    }
    std::size_t reselected = 0;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(insert(plain, data[i]).has_value());
      auto plan = plan_insert(planned, data[i]);
      ASSERT_TRUE(plan.has_value() && plan->has_value()) << c.name << " " << i;
      for (const InsertPlan::LevelLinks& links : (*plan)->levels) {
        for (const InsertPlan::NeighborList& list : links.neighbor_lists) {
          if (list.kept > 0) ++reselected;
        }
      }
      ASSERT_TRUE(apply_insert_plan(planned, data[i], **plan).has_value()) << c.name << " " << i;
    }
    EXPECT_GT(reselected, n) << c.name;
    EXPECT_EQ(describe(planned), describe(plain)) << c.name;
  }
}

TEST(InsertPlan, PlanningChangesNothingAndAStalePlanInsertsPlainly) {
  const auto data = testing::clustered_vectors(80, 6, 23, 4);
  HNSWIndex plain = make_index(6, Metric::L2, small_params());
  HNSWIndex planned = make_index(6, Metric::L2, small_params());
  for (std::size_t i = 0; i < 60; ++i) {
    ASSERT_TRUE(insert(plain, data[i]).has_value());
    ASSERT_TRUE(insert(planned, data[i]).has_value());
  }
  // A plan dropped unwritten, as after a failed log sync.
  const std::string before = describe(planned);
  ASSERT_TRUE(plan_insert(planned, data[79]).has_value());
  EXPECT_EQ(describe(planned), before);

  // Planned for one state, written after another insert: the plan is
  // ignored and the vector inserted as `insert` would.
  auto stale = plan_insert(planned, data[60]);
  ASSERT_TRUE(stale.has_value() && stale->has_value());
  ASSERT_TRUE(insert(planned, data[61]).has_value());
  ASSERT_TRUE(apply_insert_plan(planned, data[60], **stale).has_value());
  ASSERT_TRUE(insert(plain, data[61]).has_value());
  ASSERT_TRUE(insert(plain, data[60]).has_value());
  EXPECT_EQ(describe(planned), describe(plain));
}

TEST(InsertPlan, RefusalsAndGraphsThatAreNotPlanned) {
  HNSWIndex floats = make_index(3, Metric::L2, small_params());
  const auto wrong_length = plan_insert(floats, std::vector<float>{1, 2});
  ASSERT_FALSE(wrong_length.has_value());
  EXPECT_EQ(wrong_length.error().to_string(),
            validate_insert_vector(floats, std::vector<float>{1, 2}).error().to_string());
  const std::vector<float> infinite = {1, std::numeric_limits<float>::infinity(), 2};
  ASSERT_FALSE(plan_insert(floats, infinite).has_value());
  EXPECT_EQ(floats.len(), 0u);

  // SQ8 may train while storing, which changes other nodes' codes: no plan.
  HNSWIndex sq8 = make_index(3, Metric::L2, small_params(), /*sq8=*/true);
  const auto unplanned = plan_insert(sq8, std::vector<float>{1, 2, 3});
  ASSERT_TRUE(unplanned.has_value());
  EXPECT_FALSE(unplanned->has_value());
}

}  // namespace
}  // namespace quorvex::hnsw
