// Readers of an SQ8 store on disk (record reads, searches that rescore from
// the float rows) run while flushes move its rows from memory to a map of
// the vectors file; kept apart so that the ThreadSanitizer build compiles
// only this store test.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/store_fixtures.h"

namespace quorvex::store {
namespace {

using testing::TempDir;

// 4 KiB rows: a row chunk is 512 rows.
constexpr std::size_t DIMS = 1024;

TEST(RowsFromFileConcurrency, ReadersSeeTheSameRecordsWhileFlushesMoveRowsToTheFile) {
  TempDir dir;
  VectorStoreOptions options;
  options.dimensions = DIMS;
  options.quantization = true;
  options.m = 8;
  options.ef_construction = 32;
  auto opened = VectorStore::open_with_options(dir.path() / "db", options);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::unique_ptr<VectorStore> store = std::move(*opened);

  // Every record's vector, known before the readers start; the first 600
  // are written before them.
  std::vector<std::vector<BatchItem>> batches;
  std::map<std::string, std::vector<float>> model;
  for (std::size_t batch = 0; batch < 5; ++batch) {
    batches.push_back(batch == 0 ? testing::make_items(0, 600, DIMS, 1)
                                 : testing::make_items(300 + 300 * batch, 300, DIMS,
                                                       static_cast<std::uint32_t>(batch + 1)));
    for (const BatchItem& item : batches.back()) model[item.id] = item.vector.data;
  }
  const std::vector<BatchItem>& first = batches[0];
  ASSERT_TRUE(store->set_batch(first).has_value());

  // Each hit's distance is the exact distance to its record's vector: a
  // rescoring that read a wrong or torn row would show here.
  const auto exact_distance = [&](const std::vector<float>& query, const std::string& id) {
    double sum = 0.0;
    const std::vector<float>& row = model.at(id);
    for (std::size_t i = 0; i < DIMS; ++i) sum += (double{query[i]} - row[i]) * (double{query[i]} - row[i]);
    return std::sqrt(sum);
  };
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> wrong{0};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      std::size_t i = static_cast<std::size_t>(t) * 7;
      while (!done.load(std::memory_order_acquire)) {
        const BatchItem& item = first[i % first.size()];
        const auto got = store->get(item.id);
        if (!got.has_value() || got->first != item.vector.data) ++wrong;
        const auto found = store->search_with_options(item.vector, 5, std::nullopt, 64, std::nullopt);
        if (!found.has_value() || found->empty()) ++wrong;
        for (const SearchResult& hit : found.has_value() ? *found : std::vector<SearchResult>()) {
          const double exact = exact_distance(item.vector.data, hit.id);
          if (std::abs(hit.distance - exact) > 1e-3 * (1.0 + exact)) ++wrong;
        }
        reads.fetch_add(1);
        i += 13;
      }
    });
  }
  bool flushed = true;
  for (int round = 0; round < 4; ++round) {
    // No early return while the readers run: they must be joined.
    flushed = store->set_batch(batches[static_cast<std::size_t>(round) + 1]).has_value() &&
              store->flush().has_value() && flushed;
  }
  const std::uint64_t served = store->row_chunks_in_file_for_testing();
  done.store(true, std::memory_order_release);
  for (std::thread& reader : readers) reader.join();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(served, 3u);  // 1,800 rows: three whole chunks
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
}  // namespace quorvex::store
