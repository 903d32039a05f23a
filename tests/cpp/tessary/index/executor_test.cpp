// The executor: in order on the caller, or on a pool with the results put
// back in item order; the first error, and a job that delivers nothing.
#include "tessary/src/index/executor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessary {
namespace {

// These tests check Executor::map in both modes: on the calling thread and on a pool of three
// threads. Each call passes a job and a span of items and gets back either the results in item
// order or one error. The jobs record what ran, sleep, return an error or throw, to show how order
// and failures come through.
TEST(Executor, SingleThreadRunsInOrderAndStopsAtTheFirstError) {
  const Executor executor = Executor::single_thread();
  EXPECT_TRUE(executor.is_single_thread());
  std::vector<int> items = {1, 2, 3, 4};
  std::vector<int> seen;
  auto doubled = executor.map(
      [&](int& i) -> TessaryResult<int> {
        seen.push_back(i);
        return 2 * i;
      },
      std::span<int>(items));
  ASSERT_TRUE(doubled.has_value());
  EXPECT_EQ(*doubled, (std::vector<int>{2, 4, 6, 8}));
  seen.clear();
  // The job fails at the second item, so seen stops at 1, 2.
  auto failed = executor.map(
      [&](int& i) -> TessaryResult<int> {
        seen.push_back(i);
        if (i == 2) return quorvex::make_error(TessaryError::internal_error("two"));
        return i;
      },
      std::span<int>(items));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(*failed.error().text(), "two");
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));  // later items are not run
  std::vector<int> none;
  auto empty = executor.map([](int& i) -> TessaryResult<int> { return i; }, std::span<int>(none));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ExecutorConcurrency, PoolKeepsItemOrderAndReportsFailures) {
  auto executor = Executor::multi_thread(3, "tessary-test-");
  ASSERT_TRUE(executor.has_value());
  EXPECT_FALSE(executor->is_single_thread());
  std::vector<int> items = {0, 1, 2, 3, 4, 5};
  // Earlier items finish last.
  auto result = executor->map(
      [](int& i) -> TessaryResult<int> {
        // Item 0 sleeps 30 ms and item 5 only 5 ms, so results placed in order of completion would
        // come out wrong.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * (6 - i)));
        return i * i;
      },
      std::span<int>(items));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::vector<int>{0, 1, 4, 9, 16, 25}));

  auto failed = executor->map(
      [](int& i) -> TessaryResult<int> {
        // Only one item fails, so the reported error does not depend on how the pool schedules the
        // jobs.
        if (i == 4) return quorvex::make_error(TessaryError::internal_error("four"));
        return i;
      },
      std::span<int>(items));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(*failed.error().text(), "four");

  auto thrown = executor->map(
      [](int& i) -> TessaryResult<int> {
        // An exception in a job must not reach the caller. It becomes an InternalError with a
        // fixed text, and "lost" is not passed on.
        if (i == 1) throw std::runtime_error("lost");
        return i;
      },
      std::span<int>(items));
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind(), TessaryError::Kind::InternalError);
  EXPECT_EQ(*thrown.error().text(), "One of the mapped execution failed.");
}

}  // namespace
}  // namespace tessary
