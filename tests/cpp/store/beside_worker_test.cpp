// `BesideWorker`: a handed-over task runs once and is done, with its writes
// visible, when `finish` returns, whether the worker ran it, the caller took
// it back, or the worker had blocked between tasks; a second caller is
// refused while a task is in flight; what a task throws reaches `finish`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "src/vector/store/beside_worker.h"
#include "tests/cpp/support/pinned_to_one_processor.h"

namespace quorvex::store {
namespace {

TEST(BesideWorkerConcurrency, BusyWorkerRefusesASecondTaskAndThenServesAgain) {
  BesideWorker worker;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  const std::function<void()> blocking = [&] {
    entered.store(true);
    while (!release.load()) std::this_thread::yield();
  };
  ASSERT_TRUE(worker.start(blocking));
  while (!entered.load()) std::this_thread::yield();

  int other_runs = 0;
  const std::function<void()> other = [&] { ++other_runs; };
  bool refused = false;
  std::thread second([&] { refused = !worker.start(other); });
  second.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(other_runs, 0);

  release.store(true);
  worker.finish();
  ASSERT_TRUE(worker.start(other));
  worker.finish();
  EXPECT_EQ(other_runs, 1);
}

TEST(BesideWorkerConcurrency, WhatATaskThrowsReachesFinish) {
  BesideWorker worker;
  const std::function<void()> throwing = [] { throw std::runtime_error("plan failed"); };
  ASSERT_TRUE(worker.start(throwing));
  EXPECT_THROW(worker.finish(), std::runtime_error);

  int runs = 0;
  const std::function<void()> counting = [&] { ++runs; };
  ASSERT_TRUE(worker.start(counting));
  worker.finish();
  EXPECT_EQ(runs, 1);
}

// Callers race for the worker, run their task themselves when refused, and
// pause now and then for longer than the worker polls, so it blocks and must
// be woken. Every task writes plain memory that its caller reads after
// `finish`, which ThreadSanitizer checks for a happens-before edge.
TEST(BesideWorkerConcurrency, EveryTaskRunsOnceAndIsDoneWhenFinishReturns) {
  constexpr int THREADS = 4;
  constexpr int TASKS = 300;
  BesideWorker worker;
  std::vector<std::vector<int>> runs(THREADS, std::vector<int>(TASKS, 0));
  std::atomic<int> handed_over{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < THREADS; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < TASKS; ++i) {
        int& slot = runs[t][i];
        const std::function<void()> task = [&slot] { ++slot; };
        if (worker.start(task)) {
          handed_over.fetch_add(1);
          worker.finish();
        } else {
          task();
        }
        EXPECT_EQ(slot, 1) << t << " " << i;
        if (i % 50 == 0) std::this_thread::sleep_for(2 * BesideWorker::IDLE_POLL);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (int t = 0; t < THREADS; ++t) {
    for (int i = 0; i < TASKS; ++i) EXPECT_EQ(runs[t][i], 1) << t << " " << i;
  }
  EXPECT_GT(handed_over.load(), 0);
}

// A worker made by a thread confined to one processor takes turns with its
// caller instead of spinning beside it: each task is handed over, or taken
// back, and is still done when `finish` returns.
TEST(BesideWorkerConcurrency, OnOneProcessorEveryTaskStillRunsOnce) {
  const test::PinnedToOneProcessor pin;
  ASSERT_TRUE(pin.pinned());
  BesideWorker worker;
  for (int i = 0; i < 200; ++i) {
    int runs = 0;
    const std::function<void()> task = [&runs] { ++runs; };
    ASSERT_TRUE(worker.start(task));
    // Now and then the caller blocks, so the worker gets the processor.
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    worker.finish();
    EXPECT_EQ(runs, 1) << i;
  }
}

}  // namespace
}  // namespace quorvex::store
