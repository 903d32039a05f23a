// The named pool: thread names, FIFO order on one thread, failures handed to
// the handler without losing the thread, shutdown draining the queue,
// spawn failures, and a pool dropped by one of its own jobs.
#include "tessary/common/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/cpp/support/thread_names.h"

namespace tessary {
namespace {

using quorvex::test_support::threads_named;

bool eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Whether no thread is named by `prefix` once joined threads are gone: the
// kernel wakes a joiner before it removes the exited thread's task entry,
// so a joined thread can still be listed for a moment.
bool none_named(const std::string& prefix) {
  return eventually([&] { return threads_named(prefix).empty(); });
}

ThreadPool make_pool(const std::string& prefix, std::size_t threads, ThreadPool::FailureHandler handler = nullptr) {
  auto pool = ThreadPool::create(ThreadPool::Options{prefix, threads, std::move(handler)});
  EXPECT_TRUE(pool.has_value());
  return std::move(*pool);
}

TEST(ThreadPoolConcurrency, ThreadsAreNamedByPrefixAndIndexWithinFifteenBytes) {
  struct Case {
    std::string prefix;
    std::size_t threads;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"merge_thread_", 4, {"merge_thread_0", "merge_thread_1", "merge_thread_2", "merge_thread_3"}},
      {"segment_updater", 1, {"segment_updater"}},
      {"tpool_x", 0, {}},
  };
  for (const Case& c : cases) {
    {
      ThreadPool pool = make_pool(c.prefix, c.threads);
      EXPECT_EQ(pool.num_threads(), c.threads);
      EXPECT_EQ(threads_named(c.prefix.substr(0, 15)), c.names) << c.prefix;
    }
    EXPECT_TRUE(none_named(c.prefix.substr(0, 15))) << c.prefix << ": joined on destruction";
  }
}

TEST(ThreadPoolConcurrency, OneThreadRunsJobsInSubmissionOrderFromManySubmitters) {
  ThreadPool pool = make_pool("tpool_fifo", 1);
  std::vector<int> seen;  // touched by the pool thread only
  std::mutex order_mutex;
  std::vector<int> submitted;
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const int value = t * 1000 + i;
        // Submission order is fixed by holding the lock across submit.
        std::lock_guard lock(order_mutex);
        submitted.push_back(value);
        ASSERT_TRUE(pool.submit([&seen, value] { seen.push_back(value); }));
      }
    });
  }
  for (auto& thread : submitters) thread.join();
  pool.shutdown();
  EXPECT_EQ(seen, submitted);
}

TEST(ThreadPoolConcurrency, AThrowingJobGoesToTheHandlerAndTheThreadKeepsServing) {
  struct Case {
    const char* name;
    bool with_handler;
  };
  for (const Case c : {Case{"with handler", true}, Case{"without handler", false}}) {
    std::atomic<int> handled{0};
    std::atomic<int> ran{0};
    std::mutex message_mutex;  // the handler runs on both threads
    std::string message;
    ThreadPool::FailureHandler handler;
    if (c.with_handler) {
      handler = [&](std::exception_ptr error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::runtime_error& e) {
          std::lock_guard lock(message_mutex);
          message = e.what();
        }
        handled.fetch_add(1);
      };
    }
    ThreadPool pool = make_pool("tpool_fail", 2, handler);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(pool.submit([&ran, i] {
        if (i % 2 == 0) throw std::runtime_error("job failed");
        ran.fetch_add(1);
      }));
    }
    pool.shutdown();
    EXPECT_EQ(ran.load(), 10) << c.name;
    EXPECT_EQ(handled.load(), c.with_handler ? 10 : 0) << c.name;
    if (c.with_handler) {
      EXPECT_EQ(message, "job failed");
    }
  }
}

TEST(ThreadPoolConcurrency, ShutdownRunsQueuedJobsThenRefusesNewOnes) {
  ThreadPool pool = make_pool("tpool_drain", 1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([gate] { gate.wait(); }));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.submit([&ran] { ran.fetch_add(1); }));
  std::thread closer([&] { pool.shutdown(); });
  // The closer waits on the blocked job; new jobs are refused meanwhile.
  ASSERT_TRUE(eventually([&] { return !pool.submit([] {}); }));
  release.set_value();
  closer.join();
  EXPECT_EQ(ran.load(), 100);
  EXPECT_TRUE(none_named("tpool_drain"));
  // A refused job is destroyed at once, on the caller's thread.
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  EXPECT_FALSE(pool.submit([owned = std::move(owned)] {}));
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadPoolConcurrency, ASpawnFailureJoinsTheThreadsAlreadyStarted) {
  for (const int fail_at : {0, 1, 3}) {
    int spawned = 0;
    ThreadPool::ThreadSpawner spawner = [&](std::function<void()> body) {
      if (spawned == fail_at) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ++spawned;
      return std::thread(std::move(body));
    };
    auto pool = ThreadPool::create(ThreadPool::Options{"tpool_spawn", 4, nullptr}, spawner);
    ASSERT_FALSE(pool.has_value()) << fail_at;
    EXPECT_EQ(pool.error(), std::make_error_code(std::errc::resource_unavailable_try_again));
    EXPECT_TRUE(none_named("tpool_spawn")) << fail_at;
  }
}

// Drops the pool it holds when destroyed, on one of that pool's threads, and
// records whether the pool's threads then come down to that one thread while
// it is still running. (A joined thread's task entry can outlive the join
// for a moment, so the count is waited for, not read once.)
struct DropsPool {
  std::shared_ptr<ThreadPool> pool;
  std::string prefix;
  std::promise<bool>* only_self_left;
  DropsPool(std::shared_ptr<ThreadPool> pool_in, std::string prefix_in, std::promise<bool>* only_self_left_in)
      : pool(std::move(pool_in)), prefix(std::move(prefix_in)), only_self_left(only_self_left_in) {}
  DropsPool(const DropsPool&) = delete;
  DropsPool& operator=(const DropsPool&) = delete;
  ~DropsPool() {
    pool.reset();
    only_self_left->set_value(eventually([&] { return threads_named(prefix).size() == 1; }));
  }
};

TEST(ThreadPoolConcurrency, APoolDroppedByItsOwnJobEndsItsThreads) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    auto pool = std::make_shared<ThreadPool>(make_pool("tpool_self", threads));
    std::atomic<int> ran{0};
    std::promise<void> owner_gone;
    std::shared_future<void> gate = owner_gone.get_future().share();
    std::promise<bool> only_self_left;
    auto last = std::make_shared<DropsPool>(pool, "tpool_self", &only_self_left);
    ASSERT_TRUE(pool->submit([&ran] { ran.fetch_add(1); }));
    // Once the owner is gone the job holds the only reference: its
    // destruction on this very pool thread destroys the pool.
    ASSERT_TRUE(pool->submit([last = std::move(last), gate] { gate.wait(); }));
    pool.reset();
    owner_gone.set_value();
    // The other threads are joined there; only the dropping one is left,
    // and it ends on its own right after.
    EXPECT_TRUE(only_self_left.get_future().get()) << threads;
    EXPECT_TRUE(eventually([] { return threads_named("tpool_self").empty(); })) << threads;
    EXPECT_EQ(ran.load(), 1);
  }
}

TEST(ThreadPoolConcurrency, APoolDroppedOnAnotherPoolsThreadJoinsAllItsThreads) {
  constexpr std::size_t THREADS = 3;
  auto owned = std::make_shared<ThreadPool>(make_pool("tpool_owned", THREADS));
  // Each of the owned pool's threads holds one job, still running when the
  // pool is dropped: had the drop not joined them, a job would be unfinished
  // when it returns. (The thread count alone cannot tell: a joined thread's
  // task entry can outlive the join for a moment.)
  std::latch all_running(THREADS);
  std::atomic<std::size_t> finished{0};
  for (std::size_t i = 0; i < THREADS; ++i) {
    ASSERT_TRUE(owned->submit([&] {
      all_running.arrive_and_wait();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished.fetch_add(1);
    }));
  }
  all_running.wait();
  std::promise<std::size_t> finished_at_drop;
  // Declared after what its job refers to, so that it is joined first.
  ThreadPool runner = make_pool("tpool_runner", 1);
  ASSERT_TRUE(runner.submit([&, owned = std::move(owned)]() mutable {
    owned.reset();
    finished_at_drop.set_value(finished.load());
  }));
  EXPECT_EQ(finished_at_drop.get_future().get(), THREADS);
  EXPECT_TRUE(none_named("tpool_owned"));
}

}  // namespace
}  // namespace tessary
