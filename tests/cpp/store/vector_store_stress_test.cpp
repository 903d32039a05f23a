// Searches beside one writer and one flusher. The writer forces a freeze on
// every single write (a memory limit of one byte) and adds batch segments,
// which start background merges; the flusher saves the segment set and
// checkpoints the storage file. Run under ThreadSanitizer, this must report
// nothing; in every build every search must succeed and see only records
// the writer has written, and the end state must match a model.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::store {
namespace {

namespace fs = std::filesystem;
using F = metadata::MetadataFilter;

TEST(VectorStoreStressTest, SearchersBesideWriterAndFlusher) {
  const test_support::TempDir temp("quorvex-store-stress");
  const fs::path dir = temp.path();
  {
    VectorStoreOptions options;
    options.dimensions = 8;
    options.max_memory_bytes = 1;
    auto opened = VectorStore::open_with_options(dir / "db", options);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    VectorStore& store = **opened;
    // The seed is written before the first thread starts, so the searchers begin with a store that
    // already holds a record and knows its dimensions.
    ASSERT_TRUE(store.set("seed", Vector{std::vector<float>(8, 0.5f)}, Json{{"g", 0}}).has_value());

    constexpr int ROUNDS = 12;
    // The threads and the writer loop count failures instead of asserting. An ASSERT returns from
    // the current function, and leaving this one while the threads are still joinable would end
    // the process through std::terminate.
    std::atomic<bool> writer_done{false};
    std::atomic<int> search_failures{0};
    std::atomic<int> flush_failures{0};
    std::atomic<int> write_failures{0};

    std::vector<std::thread> searchers;
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop variable changes, and then goes
      // away, while the threads run.
      searchers.emplace_back([&, t] {
        std::mt19937 rng(t);
        std::normal_distribution<float> normal;
        while (!writer_done.load()) {
          std::vector<float> q(8);
          for (float& x : q) x = normal(rng);
          // Threads 0 and 2 search without a filter, thread 1 asks for g equal to 1, and thread 3
          // has its first filter replaced by the negated one.
          std::optional<F> filter;
          if (t % 2 == 1) filter = F(F::Eq{"g", Json(std::uint64_t{1})});
          if (t == 3) filter = F(F::Ne{"g", Json(std::uint64_t{1})});
          const auto results = store.search_with_options(Vector{q}, 5, filter, std::nullopt, std::nullopt);
          if (!results.has_value()) {
            search_failures.fetch_add(1);
            continue;
          }
          for (const SearchResult& r : *results) {
            if (r.id != "seed" && !r.id.starts_with("s") && !r.id.starts_with("b")) {
              search_failures.fetch_add(1);
            }
          }
          (void)store.info();
        }
      });
    }
    std::thread flusher([&] {
      while (!writer_done.load()) {
        if (!store.flush().has_value()) flush_failures.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });

    // The model is touched by this thread alone, so it needs no lock.
    std::set<std::string> expected = {"seed"};
    std::mt19937 rng(42);
    std::normal_distribution<float> normal;
    auto random_vector = [&] {
      std::vector<float> v(8);
      for (float& x : v) x = normal(rng);
      return v;
    };
    for (int round = 0; round < ROUNDS; ++round) {
      for (int i = 0; i < 5; ++i) {
        // Twelve rounds of five writes give the numbers 0 to 59, so with these constants no id
        // repeats; a larger ROUNDS would wrap round and replace earlier records.
        const std::string id = fmt::format("s{}", (round * 5 + i) % 60);
        if (!store.set(id, Vector{random_vector()}, Json{{"g", std::uint64_t(i % 2)}}).has_value()) {
          write_failures.fetch_add(1);
        }
        expected.insert(id);
      }
      std::vector<BatchItem> batch;
      for (int i = 0; i < 20; ++i) {
        batch.push_back({fmt::format("b{}_{}", round, i), Vector{random_vector()}, Json{{"g", 1}}});
        expected.insert(batch.back().id);
      }
      if (!store.set_batch(batch).has_value()) write_failures.fetch_add(1);
      // Rounds 3, 7 and 11 delete the first item of their own batch, which leaves 1 + 60 + 240 - 3
      // = 298 records.
      if (round % 4 == 3) {
        const std::vector<std::string> doomed = {fmt::format("b{}_0", round)};
        if (!store.delete_batch(doomed).has_value()) write_failures.fetch_add(1);
        expected.erase(doomed[0]);
      }
    }
    // The flag must be set before the joins, since the searchers and the flusher loop until they
    // see it.
    writer_done.store(true);
    for (auto& t : searchers) t.join();
    flusher.join();

    EXPECT_EQ(search_failures.load(), 0);
    EXPECT_EQ(flush_failures.load(), 0);
    EXPECT_EQ(write_failures.load(), 0);
    ASSERT_TRUE(store.flush().has_value());
    const std::vector<std::string> ids = store.ids();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), expected);
    // Comparing the sizes catches an id listed twice, which the set above would hide.
    EXPECT_EQ(ids.size(), expected.size());
    // Every live record is reachable through the index.
    const auto all = store.search_with_options(Vector{std::vector<float>(8, 0.0f)}, 100000,
                                               std::nullopt, std::nullopt, std::nullopt);
    // The limit of 100000 is far above the 298 live records, so it cannot be what shortens the
    // result.
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), expected.size());
  }
}

}  // namespace
}  // namespace quorvex::store
