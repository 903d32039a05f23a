// Watch callback lists used from several threads: subscribing, dropping and
// broadcasting at once, and lists and handles dropped while callbacks run;
// kept apart from the other watch tests so that the ThreadSanitizer build
// compiles only these.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tessary/src/directory/watch_callback.h"
#include "tests/cpp/tessary/directory/test_util.h"

namespace tessary {
namespace {

using testing::eventually;

TEST(WatchCallbackListTest, StressSubscribeDropAndBroadcastConcurrently) {
  WatchCallbackList list;
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        WatchHandle handle = list.subscribe(WatchCallback([&] { calls.fetch_add(1); }));
        (void)list.broadcast().wait();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every handle is gone: one more broadcast prunes the list to nothing.
  EXPECT_TRUE(list.broadcast().wait());
  EXPECT_EQ(list.num_entries(), 0u);
  EXPECT_GE(calls.load(), 800);
}

// Destroying the list joins its "watch-callbacks" threads, even one that is
// still inside a callback when the list goes.
TEST(WatchCallbackListConcurrency, DestroyedListLeavesNoCallbackThread) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> finished{false};
  std::optional<WatchHandle> handle;
  std::thread releaser;
  {
    WatchCallbackList list;
    handle = list.subscribe(WatchCallback([&] {
      entered.set_value();
      gate.wait();
      finished = true;
    }));
    (void)list.broadcast();
    entered.get_future().wait();
    EXPECT_EQ(testing::count_threads_named("watch-callbacks"), 1u);
    releaser = std::thread([&] { release.set_value(); });
  }
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(quorvex::test_support::settled_count_threads_named("watch-callbacks"), 0u);
  releaser.join();
}

// Tracks on which thread a callback's captured state is destroyed.
struct DestroyedOn {
  std::promise<std::thread::id>* where;
  explicit DestroyedOn(std::promise<std::thread::id>* w) : where(w) {}
  DestroyedOn(const DestroyedOn&) = delete;
  DestroyedOn& operator=(const DestroyedOn&) = delete;
  ~DestroyedOn() { where->set_value(std::this_thread::get_id()); }
};

// Dropping the last handle waits for the callback running elsewhere and
// destroys it on the dropping thread, so a callback thread never becomes the
// last owner of what the callback holds.
TEST(WatchCallbackListConcurrency, DroppingAHandleWaitsForItsRunningCallback) {
  WatchCallbackList list;
  std::promise<void> entered;
  std::atomic<bool> running{false};
  std::promise<std::thread::id> destroyed;
  auto held = std::make_shared<DestroyedOn>(&destroyed);
  std::optional<WatchHandle> handle = list.subscribe(WatchCallback([&, held] {
    running = true;
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    running = false;
  }));
  held.reset();
  auto result = list.broadcast();
  entered.get_future().wait();
  handle.reset();
  EXPECT_FALSE(running.load());
  EXPECT_EQ(destroyed.get_future().get(), std::this_thread::get_id());
  EXPECT_TRUE(std::move(result).wait());
}

// A callback may drop its own last handle, or the last owner of the list
// that runs it; neither waits for itself, and every thread still ends.
TEST(WatchCallbackListConcurrency, CallbackDroppingItsHandleOrItsListEndsCleanly) {
  {
    WatchCallbackList list;
    std::promise<std::thread::id> destroyed;
    auto held = std::make_shared<DestroyedOn>(&destroyed);
    auto handle = std::make_shared<std::optional<WatchHandle>>();
    std::mutex mutex;
    std::thread::id ran_on;
    {
      std::lock_guard<std::mutex> lock(mutex);
      *handle = list.subscribe(WatchCallback([&, held, handle] {
        std::lock_guard<std::mutex> inner(mutex);
        ran_on = std::this_thread::get_id();
        handle->reset();
      }));
    }
    held.reset();
    ASSERT_TRUE(list.broadcast().wait());
    // The callback was destroyed by the thread that ran it, after the run.
    const std::thread::id where = destroyed.get_future().get();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(where, ran_on);
    EXPECT_NE(where, std::this_thread::get_id());
  }
  EXPECT_EQ(quorvex::test_support::settled_count_threads_named("watch-callbacks"), 0u);
  {
    auto list = std::make_shared<WatchCallbackList>();
    std::promise<void> dropped;
    auto owner = std::make_shared<std::shared_ptr<WatchCallbackList>>(list);
    WatchHandle handle = list->subscribe(WatchCallback([owner, &dropped] {
      owner->reset();
      dropped.set_value();
    }));
    (void)list->broadcast();
    list.reset();
    dropped.get_future().wait();
  }
  EXPECT_TRUE(eventually([] { return testing::count_threads_named("watch-callbacks") == 0u; }));
}

}  // namespace
}  // namespace tessary
