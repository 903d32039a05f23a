// Graph readers and flushes on several threads beside one edge writer; kept
// apart from the other edge tests so that the ThreadSanitizer build compiles
// only this one.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/graph/graph_test_util.h"
#include "tests/cpp/store/edge_store_fixtures.h"

namespace quorvex::store {
namespace {

using graph::EdgeDirection;
using graph::testing::edge;
using graph::testing::SplitMix;
using edge_fixtures::attach_fake;
using edge_fixtures::memory_store;
using edge_fixtures::vec;

constexpr EdgeDirection BOTH = EdgeDirection::Both;

TEST(EdgeStoreConcurrency, ReadersAndFlushesBesideOneEdgeWriter) {
  auto store = memory_store();
  const auto journal = attach_fake(*store);
  ASSERT_TRUE(store->set("a", vec(1, 2), Json::object()));
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        const std::size_t count = store->edge_count();
        const auto reached = store->traverse("a", BOTH, 3, std::nullopt);
        const graph::Subgraph sub = store->subgraph("a", 2, BOTH, std::nullopt);
        EXPECT_LE(sub.node_ids.size(), 17u);
        EXPECT_LE(reached.size(), 16u);
        EXPECT_LE(count, 17u * 17u * 2u);
        // The store's reader-writer locks favour readers: readers that
        // never pause can hold the writer off indefinitely.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  threads.emplace_back([&] {
    while (!done.load()) EXPECT_TRUE(store->flush().has_value());
  });
  SplitMix random(5);
  for (int i = 0; i < 2000; ++i) {
    const std::string from = fmt::format("n{}", random.below(16));
    const std::string to = i % 3 == 0 ? "a" : fmt::format("n{}", random.below(16));
    if (random.below(3) == 0) {
      ASSERT_TRUE(store->remove_edge(from, to, "t").has_value());
    } else if (random.below(2) == 0) {
      ASSERT_TRUE(store->add_edge(from, to, "t", 1.0f, std::nullopt));
    } else {
      ASSERT_TRUE(store->add_edges({edge(from, to), edge(to, from, "u")}));
    }
  }
  done.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(store->edge_count(), 17u * 17u * 2u);
}

}  // namespace
}  // namespace quorvex::store
