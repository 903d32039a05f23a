// A second thread taking part in an insert plan (`InsertPlanShare`): it works
// only what the planning thread offers, each piece once, never after
// `close` returned, and the plans it helps make are the plans one thread
// makes alone.
#include "src/vector/hnsw/insert_plan_share.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "src/common/spin_wait.h"
#include "src/vector/hnsw/insert.h"
#include "tests/cpp/hnsw/graph_test_util.h"

namespace quorvex::hnsw {
namespace {

// Pieces of work that record which thread worked each and whether it was
// still being worked; the helper's pieces take a little while, so that a
// `close` racing with them has something to wait for.
class RecordingWork final : public InsertPlanShare::Work {
 public:
  explicit RecordingWork(std::size_t pieces) : worked_by_(pieces) {
    for (auto& w : worked_by_) w.store(0);
  }

  bool work_next() override {
    const std::size_t i = next_.fetch_add(1);
    if (i >= worked_by_.size()) return false;
    const bool helper = std::this_thread::get_id() != planner_;
    in_flight_.fetch_add(1);
    if (helper) std::this_thread::sleep_for(std::chrono::microseconds(200));
    worked_by_[i].fetch_add(helper ? 100 : 1);
    in_flight_.fetch_sub(1);
    return true;
  }

  void set_planner(std::thread::id id) { planner_ = id; }
  [[nodiscard]] bool all_claimed() const { return next_.load() >= worked_by_.size(); }
  [[nodiscard]] int in_flight() const { return in_flight_.load(); }
  // Per piece: 1 worked by the planner, 100 by the helper, 0 not worked.
  [[nodiscard]] std::vector<int> worked_by() const {
    std::vector<int> out;
    for (const auto& w : worked_by_) out.push_back(w.load());
    return out;
  }

 private:
  std::vector<std::atomic<int>> worked_by_;
  std::atomic<std::size_t> next_{0};
  std::atomic<int> in_flight_{0};
  std::thread::id planner_;
};

TEST(InsertPlanShareConcurrency, HelpWorksOnlyAnOfferedPlan) {
  struct Case {
    const char* name;
    bool begun;
    bool closed;
  };
  // Not started: the writer must not wait for a plan that may never start
  // here. Over: nothing left. Started and never offered: help gives up after
  // its poll.
  for (const Case c : {Case{"idle", false, false}, Case{"over", true, true},
                       Case{"started, nothing offered", true, false}}) {
    InsertPlanShare share;
    if (c.begun) share.begin();
    if (c.closed) share.close();
    const auto start = std::chrono::steady_clock::now();
    share.help();
    const auto waited = std::chrono::steady_clock::now() - start;
    if (!c.begun || c.closed) {
      EXPECT_LT(waited, InsertPlanShare::HEAD_POLL) << c.name;
    }
    share.close();
  }
}

TEST(InsertPlanShareConcurrency, OfferedPiecesAreWorkedOnceAndCloseWaitsForTheHelper) {
  for (int round = 0; round < 20; ++round) {
    RecordingWork work(12);
    work.set_planner(std::this_thread::get_id());
    InsertPlanShare share;
    share.begin();
    std::thread helper([&] { share.help(); });
    // Offered after the helper may have started waiting for it.
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    share.offer(work);
    while (work.work_next()) {
    }
    share.close();
    // Nothing is being worked once close has returned.
    EXPECT_EQ(work.in_flight(), 0) << round;
    for (const int by : work.worked_by()) EXPECT_TRUE(by == 1 || by == 100) << round;
    helper.join();
  }
}

TEST(InsertPlanShareConcurrency, AHelperThatArrivesInTimeWorksEverything) {
  // On one processor a helper declines by design, and the planner below,
  // which leaves every piece to it, would wait for ever.
  if (!may_run_on_two_processors()) GTEST_SKIP() << "needs two processors";
  // The planner leaves every piece to the helper: each is worked by it once.
  RecordingWork work(5);
  work.set_planner(std::this_thread::get_id());
  InsertPlanShare share;
  share.begin();
  share.offer(work);
  std::thread helper([&] { share.help(); });
  while (!work.all_claimed()) std::this_thread::yield();
  share.close();
  EXPECT_EQ(work.in_flight(), 0);
  EXPECT_EQ(work.worked_by(), std::vector<int>(5, 100));
  helper.join();
}

HNSWParams wide_params(std::size_t m) {
  HNSWParams params;
  params.m = m;
  params.ef_construction = 24;
  params.ml = 1.2f;
  return params;
}

std::string describe_plan(const InsertPlan& plan) {
  std::string out = fmt::format("node {} level {}\n", plan.node, plan.level);
  for (std::size_t level = 0; level < plan.levels.size(); ++level) {
    out += fmt::format("{}: {}\n", level, fmt::join(plan.levels[level].selected, ","));
    for (const InsertPlan::NeighborList& list : plan.levels[level].neighbor_lists) {
      out += fmt::format("  {} kept {}: {}\n", list.node, list.kept, fmt::join(list.ids, ","));
    }
  }
  return out;
}

TEST(InsertPlanShareConcurrency, HelpedPlansAreThePlansOfOneThread) {
  struct Case {
    const char* name;
    Metric metric;
    std::size_t m;
  };
  const std::size_t n = testing::SANITIZED_BUILD ? 80 : 300;
  for (const Case c : {Case{"l2", Metric::L2, 4}, Case{"cosine", Metric::Cosine, 4},
                       Case{"inner product", Metric::InnerProduct, 4}, Case{"l2, wide lists", Metric::L2, 10}}) {
    const auto data = testing::clustered_vectors(n, 8, 31, 6);
    auto created = HNSWIndex::create(8, wide_params(c.m), c.metric);
    ASSERT_TRUE(created.has_value());
    HNSWIndex& index = *created;
    std::size_t with_lists = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto alone = plan_insert(index, data[i]);
      ASSERT_TRUE(alone.has_value() && alone->has_value()) << c.name << " " << i;

      InsertPlanShare share;
      std::atomic<bool> over{false};
      // The helper keeps offering itself until the plan is over, so it
      // meets every state of it.
      std::thread helper([&] {
        while (!over.load()) share.help();
      });
      const auto helped = plan_insert(index, data[i], &share);
      over.store(true);
      helper.join();
      ASSERT_TRUE(helped.has_value() && helped->has_value()) << c.name << " " << i;
      EXPECT_EQ(describe_plan(**helped), describe_plan(**alone)) << c.name << " " << i;
      for (const auto& level : (*helped)->levels) with_lists += level.neighbor_lists.size();
      ASSERT_TRUE(apply_insert_plan(index, data[i], **helped).has_value()) << c.name << " " << i;
    }
    EXPECT_GT(with_lists, n) << c.name;
  }
}

}  // namespace
}  // namespace quorvex::hnsw
