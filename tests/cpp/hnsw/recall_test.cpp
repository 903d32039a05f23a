// Recall of the finished graphs against brute force on a fixed-seed data set:
// a floor, never a speed.
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/hnsw/insert.h"
#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/parallel_build.h"
#include "tests/cpp/hnsw/graph_test_util.h"

namespace quorvex::hnsw {
namespace {

// Sanitized builds use 1500 vectors instead of 20000, yet must still reach the same recall floor.
constexpr std::size_t N = testing::SANITIZED_BUILD ? 1500 : 20000;
constexpr std::size_t RECALL_DIM = 64;
constexpr std::size_t K = 10;
constexpr std::size_t EF = 100;

struct RecallCase {
  Metric metric;
  bool parallel;
};

class Recall : public ::testing::TestWithParam<RecallCase> {
 protected:
  // Queries come from the same clusters as the data.
  static const auto& split() {
    // Built once, on first use, and shared by all six cases. The references handed out by data()
    // and queries() stay valid because the pair is static.
    static const auto s = testing::clustered_split(N, 200, RECALL_DIM, 2024);
    return s;
  }
  static const std::vector<std::vector<float>>& data() { return split().first; }
  static const std::vector<std::vector<float>>& queries() { return split().second; }
};

TEST_P(Recall, AtTenReachesTheFloorAtEfHundred) {
  const RecallCase c = GetParam();
  const HNSWParams params;  // m 16, ef_construction 100
  Result<HNSWIndex, HNSWError> built = HNSWIndex::create(RECALL_DIM, params, c.metric);
  ASSERT_TRUE(built.has_value());
  if (c.parallel) {
    const auto spans = testing::as_spans(data());
    // Replaces the empty index made above with the one built from the spans. The checks further
    // down therefore read `built` the same way for both kinds of build.
    built = build_parallel_from_refs(RECALL_DIM, params, c.metric, false, spans);
    ASSERT_TRUE(built.has_value());
  } else {
    for (const auto& v : data()) ASSERT_TRUE(insert(*built, v).has_value());
  }
  EXPECT_EQ(testing::check_graph_invariants(*built), "");
  const double recall = testing::recall_at(data(), queries(), K, c.metric, [&](const auto& q) {
    std::vector<std::uint32_t> ids;
    const auto hits = search(*built, q, K, EF);
    // An ASSERT here would not compile, since it returns void from a lambda that returns a list. A
    // failed search is recorded as a test failure and yields no ids.
    EXPECT_TRUE(hits.has_value());
    if (hits.has_value()) {
      for (const SearchResult& h : *hits) ids.push_back(h.id);
    }
    return ids;
  });
  EXPECT_GE(recall, 0.95) << distance::metric_name(c.metric) << (c.parallel ? " parallel" : " serial");
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, Recall,
    ::testing::Values(RecallCase{Metric::L2, false}, RecallCase{Metric::L2, true},
                      RecallCase{Metric::Cosine, false}, RecallCase{Metric::Cosine, true},
                      RecallCase{Metric::InnerProduct, false},
                      RecallCase{Metric::InnerProduct, true}),
    [](const ::testing::TestParamInfo<RecallCase>& info) {
      // GoogleTest wants each name unique within the suite and made of letters, digits and
      // underscores, so the metric name and the build kind are joined with no space or dash.
      return std::string(distance::metric_name(info.param.metric)) +
             (info.param.parallel ? "Parallel" : "Serial");
    });

}  // namespace
}  // namespace quorvex::hnsw
