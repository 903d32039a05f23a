// The segment updater's task thread: tasks in submission order, throwing
// tasks, killing and shutting down beside submitters, and the last handle
// dropped on the updater's own thread; kept apart from the other updater
// tests so that the ThreadSanitizer build compiles only these.
#include "tessary/src/indexer/segment_updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/tessary/indexer/segment_updater_fixture.h"
#include "tests/cpp/tessary/indexer/updater_fixture.h"

namespace tessary::indexer {
namespace {

using testing::Backend;
using testing::make_index;
using testing::TestIndex;
using updater_testing::make_updater;
using updater_testing::threads_named;

// Drives the updater's task queue from outside and checks what its futures answer. Each test makes
// an updater over a RAM index and hands it closures through schedule_task; a closure runs on the
// updater's own thread, and its value, failure or refusal comes back through the future. Two tests
// hold that thread still with a promise and a shared_future, so that a kill or the drop of a
// handle falls at a known point. Where a test ends the updater itself, kill comes before shutdown,
// and results written by tasks are read after it.
TEST(SegmentUpdaterConcurrency, TasksRunOneAtATimeInSubmissionOrder) {
  TestIndex t = make_index(Backend::Ram);
  SegmentUpdater updater = make_updater(t.index);
  std::mutex order_mutex;
  std::vector<int> submitted;
  std::vector<int> ran;  // touched by the updater thread only
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> submitters;
  for (int s = 0; s < 4; ++s) {
    submitters.emplace_back([&, s] {
      std::vector<FutureResult<int>> futures;
      for (int i = 0; i < 200; ++i) {
        const int value = s * 1000 + i;
        // One lock covers both the note in submitted and the schedule_task call. Without it two
        // submitters could note their values in one order and queue them in the other, and the
        // comparison at the end would fail by chance.
        std::lock_guard lock(order_mutex);
        submitted.push_back(value);
        futures.push_back(updater.schedule_task<int>([&, value]() -> TessaryResult<int> {
          // fetch_add returns the count before the addition, so anything but 0 means another task
          // is between its own fetch_add and fetch_sub.
          if (running.fetch_add(1) != 0) overlapped = true;
          ran.push_back(value);
          running.fetch_sub(1);
          return value;
        }));
      }
      for (int i = 0; i < 200; ++i) {
        auto result = std::move(futures[static_cast<std::size_t>(i)]).wait();
        EXPECT_TRUE(result.has_value());
        if (result) {
          EXPECT_EQ(*result, s * 1000 + i);
        }
      }
    });
  }
  for (auto& thread : submitters) thread.join();
  EXPECT_FALSE(overlapped.load());
  updater.kill();
  updater.shutdown();
  EXPECT_EQ(ran, submitted);
}

TEST(SegmentUpdaterConcurrency, AThrowingTaskFailsItsFutureAndTheThreadKeepsServing) {
  TestIndex t = make_index(Backend::Ram);
  SegmentUpdater updater = make_updater(t.index);
  auto thrown = updater.schedule_task<void>([]() -> TessaryResult<void> { throw std::runtime_error("boom"); });
  // Queued before the first outcome is looked at, so its 7 can only come from a thread that
  // outlived the exception.
  auto after = updater.schedule_task<int>([]() -> TessaryResult<int> { return 7; });
  auto failed = std::move(thrown).wait();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TessaryError::Kind::SystemError);
  EXPECT_EQ(*failed.error().text(), "A segment_updater future did not succeed. This should never happen.");
  auto value = std::move(after).wait();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 7);
}

TEST(SegmentUpdaterConcurrency, KillRefusesNewTasksButQueuedOnesRun) {
  TestIndex t = make_index(Backend::Ram);
  SegmentUpdater updater = make_updater(t.index);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Occupies the updater thread until release is set, so the next task is certainly still waiting
  // in the queue when kill is called.
  auto blocker = updater.schedule_task<void>([gate]() -> TessaryResult<void> {
    gate.wait();
    return {};
  });
  std::atomic<bool> queued_ran{false};
  auto queued = updater.schedule_task<void>([&]() -> TessaryResult<void> {
    queued_ran = true;
    return {};
  });
  updater.kill();
  EXPECT_FALSE(updater.is_alive());
  std::atomic<bool> refused_ran{false};
  auto refused = updater.schedule_task<void>([&]() -> TessaryResult<void> {
    refused_ran = true;
    return {};
  });
  // The refusal is there at once, while the thread is still blocked.
  auto refusal = std::move(refused).wait();
  ASSERT_FALSE(refusal.has_value());
  EXPECT_EQ(refusal.error().kind(), TessaryError::Kind::SystemError);
  EXPECT_EQ(*refusal.error().text(), "Segment updater killed");
  auto commit = std::move(updater.schedule_commit(1, std::nullopt)).wait();
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(*commit.error().text(), "Segment updater killed");

  // The updater thread is still held by the blocker, so a shutdown that waits for it could not
  // return on this thread before release is set. It therefore runs on a thread of its own.
  std::thread owner([&] { updater.shutdown(); });
  release.set_value();
  owner.join();
  EXPECT_TRUE(std::move(blocker).wait().has_value());
  EXPECT_TRUE(std::move(queued).wait().has_value());
  EXPECT_TRUE(queued_ran.load());
  EXPECT_FALSE(refused_ran.load());
}

TEST(SegmentUpdaterConcurrency, KillAndShutdownRaceWithSubmitters) {
  TestIndex t = make_index(Backend::Ram);
  SegmentUpdater updater = make_updater(t.index);
  std::atomic<int> ran{0};
  std::atomic<int> succeeded{0};
  std::atomic<bool> unexpected{false};
  std::vector<std::thread> submitters;
  for (int s = 0; s < 4; ++s) {
    // Each submitter works through its own copy of the handle; the copies share one updater, so a
    // kill through the original reaches them all.
    submitters.emplace_back([&, copy = updater] {
      for (int i = 0; i < 300; ++i) {
        auto result = copy.schedule_task<void>([&]() -> TessaryResult<void> {
                            ran.fetch_add(1);
                            return {};
                          }).wait();
        // Two failures are expected here: a refusal because of the kill, and a future that ends
        // without an answer. Any other text is an error.
        if (result) {
          succeeded.fetch_add(1);
        } else if (*result.error().text() != "Segment updater killed" &&
                   *result.error().text() != "A segment_updater future did not succeed. This should never happen.") {
          unexpected = true;
        }
      }
    });
  }
  while (succeeded.load() < 100) std::this_thread::yield();
  // At least 100 of the 1200 tasks have succeeded by now, so the kill meets an updater that has
  // been serving.
  updater.kill();
  updater.shutdown();
  for (auto& thread : submitters) thread.join();
  EXPECT_FALSE(unexpected.load());
  // Equal counts mean that no task ran and then lost its result, and that no success was reported
  // for a task that did not run.
  EXPECT_EQ(ran.load(), succeeded.load()) << "a task that ran answered";
}

TEST(SegmentUpdaterConcurrency, TheLastHandleMayDropOnTheUpdaterThread) {
  TestIndex t = make_index(Backend::Ram);
  std::optional<SegmentUpdater> updater = make_updater(t.index);
  std::promise<void> owner_gone;
  std::shared_future<void> gate = owner_gone.get_future().share();
  // The task holds a handle; once the owner's is gone, the task's is the
  // last one and is dropped on the updater thread after the task ran.
  auto future = updater->schedule_task<void>([copy = *updater, gate]() -> TessaryResult<void> {
    gate.wait();
    return {};
  });
  // The owner's handle goes while the task still waits at the gate. In the other order the task
  // could finish and drop its copy first, and the last drop would happen on this thread instead.
  updater.reset();
  owner_gone.set_value();
  EXPECT_TRUE(std::move(future).wait().has_value());
  // The future can be answered before the task's handle is dropped and the threads have ended, so
  // the names are polled every 2 ms for up to 20 seconds instead of being checked once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((!threads_named("segment_updater").empty() || !threads_named("merge_thread_").empty()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(threads_named("segment_updater").empty());
  EXPECT_TRUE(threads_named("merge_thread_").empty());
}

}  // namespace
}  // namespace tessary::indexer
