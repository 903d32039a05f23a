// Concurrency stress of the segment set: searchers read published views
// without locks while one writer inserts (forcing freezes), adds batch
// segments and optimizes. Meant for the TSan build as well.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/vector/hnsw/segment_manager.h"
#include "tests/cpp/hnsw/graph_test_util.h"

namespace quorvex::hnsw {
namespace {

using testing::clustered_vectors;

constexpr std::size_t STRESS_DIM = 8;
constexpr std::size_t SEARCHERS = 4;

// Stands in for the store: the manager behind an exclusive engine lock, and
// the current view republished after every write.
class Engine {
 public:
  explicit Engine(SegmentManager manager) : manager_(std::move(manager)) {
    published_ = manager_.read_view();
  }

  template <class F>
  auto write(F&& f) {
    std::lock_guard engine_lock(engine_mutex_);
    auto result = f(manager_);
    std::lock_guard view_lock(view_mutex_);
    published_ = manager_.read_view();
    return result;
  }

  ViewPtr view() const {
    std::lock_guard view_lock(view_mutex_);
    return published_;
  }

 private:
  std::mutex engine_mutex_;
  SegmentManager manager_;
  mutable std::mutex view_mutex_;
  ViewPtr published_;
};

TEST(SegmentStress, SearchersAndOneWriterAgreeWithTheModel) {
  HNSWParams params;
  params.m = 8;
  params.ef_construction = 32;
  const SegmentConfig config = SegmentConfig::create(STRESS_DIM).with_params(params).with_capacity(25);
  Engine engine(SegmentManager::create(config).value());
  const auto data = clustered_vectors(320, STRESS_DIM, 77);

  // Slots are handed out in order; a slot below `handed_out` may be in a
  // view, no slot at or above it can be.
  std::atomic<std::uint32_t> handed_out{0};
  std::atomic<bool> done{false};
  std::atomic<std::size_t> searches{0};
  std::vector<std::string> failures(SEARCHERS);

  std::vector<std::thread> searchers;
  // Stops and joins the searchers however this test body is left.
  struct JoinOnExit {
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~JoinOnExit() {
      done.store(true, std::memory_order_release);
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } join_on_exit{done, searchers};
  for (std::size_t t = 0; t < SEARCHERS; ++t) {
    searchers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::uniform_int_distribution<std::size_t> pick(0, data.size() - 1);
      const SlotPredicate even = [](std::uint32_t slot) { return slot % 2 == 0; };
      while (!done.load(std::memory_order_acquire)) {
        const ViewPtr view = engine.view();
        const auto& query = data[pick(rng)];
        const bool filtered = rng() % 2 == 0;
        const auto hits = filtered ? view->search_with_filter(query, 5, 32, even)
                                   : view->search(query, 5, 32);
        // Read after the search: the mutable cell is live, so inserts made
        // after the view was taken may already be found.
        const std::uint32_t limit = handed_out.load(std::memory_order_acquire);
        if (!hits) {
          failures[t] = hits.error().message();
          return;
        }
        float previous = -1.0f;
        for (const EngineSearchResult& hit : *hits) {
          if (hit.slot >= limit || (filtered && hit.slot % 2 != 0) || hit.distance < previous) {
            failures[t] = "bad hit: slot " + std::to_string(hit.slot);
            return;
          }
          previous = hit.distance;
        }
        searches.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  // Every vector inserted so far finds its own slot through the current view.
  const auto check_all = [&](std::size_t inserted) {
    const ViewPtr view = engine.view();
    ASSERT_EQ(view->len(), inserted);
    for (std::uint32_t slot = 0; slot < inserted; ++slot) {
      const auto hits = view->search(data[slot], 1, std::max<std::size_t>(inserted, 1));
      ASSERT_TRUE(hits.has_value());
      ASSERT_EQ(hits->size(), 1u);
      ASSERT_EQ(hits->front().slot, slot) << "after " << inserted << " vectors";
    }
  };

  std::size_t next = 0;
  std::size_t most_frozen = 0;
  std::mt19937 rng(99);
  for (int round = 0; round < 30 && next < data.size(); ++round) {
    const unsigned kind = round % 10 == 9 ? 2 : rng() % 2;
    if (kind == 0) {
      // Singles; capacity 25 forces freezes.
      const std::size_t count = std::min<std::size_t>(1 + rng() % 20, data.size() - next);
      for (std::size_t i = 0; i < count; ++i) {
        handed_out.store(static_cast<std::uint32_t>(next + 1), std::memory_order_release);
        const auto slot = static_cast<std::uint32_t>(next);
        const std::uint64_t generation = engine.view()->generation();
        ASSERT_TRUE(engine.write([&](SegmentManager& m) { return m.insert_with_slot(data[slot], slot); }));
        ++next;
        // An insert that froze the full segment (or swapped in a merge) changed
        // the set's shape: check it at once, not only at the end of the round.
        if (engine.view()->generation() != generation) {
          check_all(next);
          if (HasFatalFailure()) return;
        }
      }
    } else if (kind == 1) {
      const std::size_t count = std::min<std::size_t>(1 + rng() % 30, data.size() - next);
      std::vector<std::span<const float>> refs;
      std::vector<std::uint32_t> slots;
      for (std::size_t i = 0; i < count; ++i) {
        refs.emplace_back(data[next + i]);
        slots.push_back(static_cast<std::uint32_t>(next + i));
      }
      handed_out.store(static_cast<std::uint32_t>(next + count), std::memory_order_release);
      ASSERT_TRUE(engine.write(
          [&](SegmentManager& m) { return m.insert_batch_parallel_from_refs(refs, slots); }));
      next += count;
    } else {
      ASSERT_TRUE(engine.write([](SegmentManager& m) {
        return m.optimize().map([](const OptimizationStats&) {});
      }));
    }
    check_all(next);
    if (HasFatalFailure()) return;
    most_frozen = std::max(most_frozen, engine.view()->frozen_count());
  }
  done.store(true, std::memory_order_release);
  for (std::thread& t : searchers) t.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_GT(searches.load(), 0u);
  // The searchers went through the pool's fan-out at least for a while.
  EXPECT_GE(most_frozen, PARALLEL_FROZEN_SEGMENTS);
}

}  // namespace
}  // namespace quorvex::hnsw
