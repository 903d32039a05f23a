// Warming with test warmers: the GC thread starts once, tells warmers which
// generations are gone, and is joined when the warming state goes; warmers
// run on a named pool when there are several; failures are returned.
#include "tessary/src/reader/warming.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "tessary/src/reader/index_reader.h"
#include "tests/cpp/support/thread_names.h"
#include "tests/cpp/tessary/reader/reader_test_util.h"

namespace tessary {
namespace {

// Stands in for a real warmer and writes down what it was asked to do, so that the tests can
// compare ids, thread names and collections afterwards. It is called from the test's own thread,
// from pool threads and from the GC thread, so both overrides take the mutex before they touch the
// recorded fields.
class TestWarmer final : public Warmer {
 public:
  TessaryResult<void> warm(const Searcher& searcher) override {
    // Linux thread names hold at most 15 characters and the terminator, so 16 bytes are enough.
    // The name is read before the lock, as it concerns only the calling thread.
    char name[16] = {};
    (void)::pthread_getname_np(::pthread_self(), name, sizeof(name));
    const std::lock_guard lock(mutex);
    warmed.push_back(searcher.generation().generation_id());
    thread_names.insert(name);
    // The id and the thread name are recorded before this check, so a warm call that fails still
    // shows up in both.
    if (fail) return quorvex::make_error(TessaryError::internal_error("cold"));
    return {};
  }
  void garbage_collect(std::span<const TrackedGeneration> live) override {
    // The ids are gathered before the lock is taken, which keeps the locked part short. One call
    // adds one entry to the collections, even when the live list is empty.
    std::vector<std::uint64_t> ids;
    for (const TrackedGeneration& g : live) ids.push_back(g->generation_id());
    const std::lock_guard lock(mutex);
    collections.push_back(std::move(ids));
    collected.notify_all();
  }

  std::mutex mutex;
  std::condition_variable collected;
  std::vector<std::uint64_t> warmed;
  std::set<std::string> thread_names;
  std::vector<std::vector<std::uint64_t>> collections;
  bool fail = false;
};

// Holds what create_searcher needs beside the warming state. The counter and the inventory live as
// long as the fixture, so successive calls of next number their generations 0, 1, 2 and so on,
// also across several states.
struct Generations {
  Index index = search_testing::body_index({{"a"}}).index;
  GenerationInventory inventory;
  std::atomic<std::uint64_t> counter{0};

  TessaryResult<std::shared_ptr<const SearcherInner>> next(const WarmingState& state) {
    return InnerIndexReader::create_searcher(index, 10, state, counter, inventory);
  }
};

TEST(WarmingConcurrency, GcThreadStartsOnceCollectsAndIsJoined) {
  Generations generations;
  auto warmer = std::make_shared<TestWarmer>();
  std::atomic<int> spawned{0};
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // Counts the threads started and wraps the thread body so that the flag turns true only once the
  // body has returned. The flag is captured as a shared pointer by value, so the thread holds its
  // own share of it.
  const ThreadPool::ThreadSpawner spawner = [&spawned, ended](std::function<void()> body) {
    ++spawned;
    return std::thread([body = std::move(body), ended] {
      body();
      *ended = true;
    });
  };
  {
    const WarmingState state(1, {warmer}, generations.inventory, spawner);
    // Making the state starts no thread; the checks below find it running once generations have
    // been warmed, and three generations still give a single spawn.
    EXPECT_FALSE(state.gc_thread_started());
    auto g0 = generations.next(state);
    auto g1 = generations.next(state);
    auto g2 = generations.next(state);
    ASSERT_TRUE(g0 && g1 && g2);
    EXPECT_EQ(spawned.load(), 1);
    EXPECT_TRUE(state.gc_thread_started());
    EXPECT_EQ(quorvex::test_support::count_threads_called("tessary-warm-gc"), 1u);
    EXPECT_EQ(warmer->warmed, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(warmer->thread_names.size(), 1u);  // one warmer: on the caller
    EXPECT_EQ(state.warmed_generation_ids(), (std::set<std::uint64_t>{0, 1, 2}));

    // With the first two generations released, only g2 keeps its generation alive, so a collection
    // has just id 2 left to report.
    g0->reset();
    g1->reset();
    {
      // The predicate is tested before the first wait, so a collection that came before this lock
      // is not missed. The ten seconds are only an upper bound for a slow machine.
      std::unique_lock lock(warmer->mutex);
      ASSERT_TRUE(warmer->collected.wait_for(lock, std::chrono::seconds(10),
                                             [&] { return !warmer->collections.empty(); }));
      EXPECT_EQ(warmer->collections.front(), (std::vector<std::uint64_t>{2}));
    }
    EXPECT_EQ(state.warmed_generation_ids(), (std::set<std::uint64_t>{2}));
    // A collection does not end the thread: it keeps running for as long as a copy of the state
    // exists.
    EXPECT_FALSE(*ended);
  }
  // The end of the last copy of the state stops and joins the thread.
  EXPECT_TRUE(*ended);
  EXPECT_EQ(quorvex::test_support::settled_count_threads_called("tessary-warm-gc"), 0u);
  EXPECT_EQ(spawned.load(), 1);
}

// A tick may hold the state when its last copy goes; the copy still joins
// the thread, which lets the state go first.
TEST(WarmingConcurrency, StateDroppedDuringTicksJoinsTheGcThread) {
  Generations generations;
  auto warmer = std::make_shared<TestWarmer>();
  // Both rounds share one warmer, so its collections carry over into the second round and cannot
  // be taken as empty there.
  for (int round = 0; round < 2; ++round) {
    {
      // The optional lets the test destroy the first state at a chosen point, while the copy made
      // below keeps the warming alive.
      std::optional<WarmingState> state(std::in_place, 1, std::vector<std::weak_ptr<Warmer>>{warmer},
                                        generations.inventory);
      auto g = generations.next(*state);
      ASSERT_TRUE(g);
      // The copy is declared before the lock, so at the end of the scope the lock is released
      // first. In the other order the join could wait forever for a GC thread that is itself
      // waiting for the warmer's mutex in garbage_collect.
      const WarmingState copy = *state;
      state.reset();
      g->reset();
      // Wait for a collection, so that ticks are running when the copy goes.
      std::unique_lock lock(warmer->mutex);
      const std::size_t before = warmer->collections.size();
      ASSERT_TRUE(warmer->collected.wait_for(lock, std::chrono::seconds(10),
                                             [&] { return warmer->collections.size() > before; }));
    }
    EXPECT_EQ(quorvex::test_support::settled_count_threads_called("tessary-warm-gc"), 0u) << round;
  }
}

TEST(Warming, SpawnFailureIsASystemError) {
  Generations generations;
  auto warmer = std::make_shared<TestWarmer>();
  // Throws what std::thread throws when the system has no thread to give. The exception must come
  // back as an error value, and the empty warmed list shows that no warmer ran before the GC
  // thread was secured.
  const WarmingState state(1, {warmer}, generations.inventory, [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  auto failed = generations.next(state);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), TessaryError::Kind::SystemError);
  EXPECT_EQ(*failed.error().text(), "Failed to spawn warmer GC thread");
  EXPECT_TRUE(warmer->warmed.empty());
  EXPECT_FALSE(state.gc_thread_started());
}

TEST(WarmingConcurrency, SeveralWarmersRunOnANamedPoolAndFailuresAreReturned) {
  Generations generations;
  auto first = std::make_shared<TestWarmer>();
  auto second = std::make_shared<TestWarmer>();
  auto dropped = std::make_shared<TestWarmer>();
  // Four threads are allowed, but only two warmers are alive when the generation is made, and the
  // names checked below end in 0 or 1.
  const WarmingState state(4, {first, dropped, second}, generations.inventory);
  std::weak_ptr<TestWarmer> dropped_weak = dropped;
  dropped.reset();  // pruned: never called
  auto g0 = generations.next(state);
  ASSERT_TRUE(g0.has_value());
  EXPECT_EQ(first->warmed, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(second->warmed, (std::vector<std::uint64_t>{0}));
  // Which pool thread takes which warmer is not fixed, and one thread may run both, so the names
  // are joined and each is checked against the two possible ones.
  std::set<std::string> names = first->thread_names;
  names.insert(second->thread_names.begin(), second->thread_names.end());
  for (const std::string& name : names) EXPECT_TRUE(name == "tessary-warm-0" || name == "tessary-warm-1") << name;
  // The state was given the warmer but holds it weakly: once the test's own pointer is gone,
  // nothing keeps the object alive.
  EXPECT_TRUE(dropped_weak.expired());

  second->fail = true;
  auto failed = generations.next(state);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(*failed.error().text(), "cold");
  // The failed generation consumed its id; the next one is 2.
  first->fail = false;
  second->fail = false;
  auto g2 = generations.next(state);
  ASSERT_TRUE(g2.has_value());
  EXPECT_EQ((*g2)->generation().generation_id(), 2u);
}

}  // namespace
}  // namespace tessary
