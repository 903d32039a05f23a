// Filtered searches on several threads sharing the kept answer of their
// filter and a frozen segment's slot table beside a writer; kept apart from
// the differential tests so that the ThreadSanitizer build compiles only this.
#include <atomic>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/vector/store/vector_store.h"

namespace quorvex::store {
namespace {

using F = metadata::MetadataFilter;

TEST(FilteredSearchDifferential, ConcurrentSearchesShareKeptAnswersAndSlotTables) {
  // Searchers on the graph path (many matches, small ef) first build, then
  // share, the kept answer of their filter and the frozen segment's slot
  // table, while a writer changes the records under them.
  VectorStoreOptions options;
  options.dimensions = 8;
  auto store = std::move(*options.build());
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const auto vector = [&] {
    std::vector<float> v(8);
    for (float& x : v) x = normal(rng);
    return v;
  };
  std::vector<BatchItem> batch;
  for (int i = 0; i < 2000; ++i) {
    batch.push_back({fmt::format("r{}", i), Vector{vector()},
                     Json{{"u", static_cast<std::uint64_t>(i % 100)}}});
  }
  ASSERT_TRUE(store->set_batch(batch).has_value());
  ASSERT_TRUE(store->flush().has_value());
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 40; ++i) queries.push_back(vector());
  std::vector<std::vector<float>> writes;
  for (int i = 0; i < 200; ++i) writes.push_back(vector());

  const F filter = F::Lt{"u", 60};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int q = 0; q < 40; ++q) {
        const auto results = store->search_with_options(Vector{queries[(q + t) % 40]}, 10, filter,
                                                        std::size_t{10}, std::nullopt);
        if (!results.has_value() || results->empty()) {
          ++bad;
          continue;
        }
        for (const SearchResult& r : *results) {
          if (!filter.matches(r.metadata)) ++bad;
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      const Json meta{{"u", static_cast<std::uint64_t>(i % 100)}};
      if (!store->set(fmt::format("w{}", i), Vector{writes[i]}, meta).has_value()) ++bad;
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quorvex::store
