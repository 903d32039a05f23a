// With SQ8 the records' rows that a committed checkpoint wrote to the
// vectors file are read from a map of it: every read (records, searches
// that rescore) must see exactly what was written, through new writes,
// deletes, compaction (a rebuilt file) and a reopen. A float store keeps
// its rows in memory.
#include <filesystem>
#include <functional>
#include <random>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/store_fixtures.h"
#include "tests/cpp/support/store_model.h"

namespace quorvex::store {
namespace {

using testing::TempDir;
using Model = test_support::RecordModel;

// 4 KiB rows: a row chunk is one huge page of 512 rows.
constexpr std::size_t DIMS = 1024;
constexpr std::size_t CHUNK_ROWS = 512;

std::unique_ptr<VectorStore> open_store(const std::filesystem::path& path, bool quantization) {
  VectorStoreOptions options;
  options.dimensions = DIMS;
  options.quantization = quantization;
  options.m = 8;
  options.ef_construction = 40;
  auto store = VectorStore::open_with_options(path, options);
  EXPECT_TRUE(store.has_value()) << store.error().message();
  return store ? std::move(*store) : nullptr;
}

void write_batch(VectorStore& store, Model& model, std::size_t first, std::size_t count) {
  std::vector<BatchItem> items = testing::make_items(first, count, DIMS, static_cast<std::uint32_t>(first + 1));
  for (const BatchItem& item : items) model[item.id] = item.vector.data;
  ASSERT_TRUE(store.set_batch(items).has_value());
}

void write_logged(VectorStore& store, Model& model, std::size_t first, std::size_t count) {
  for (BatchItem& item : testing::make_items(first, count, DIMS, static_cast<std::uint32_t>(first + 7), "w")) {
    model[item.id] = item.vector.data;
    ASSERT_TRUE(store.set(item.id, item.vector, item.metadata).has_value());
  }
}

void erase(VectorStore& store, Model& model, std::vector<std::string> ids) {
  for (const std::string& id : ids) model.erase(id);
  ASSERT_EQ(store.delete_batch(ids).value(), ids.size());
}

void expect_records(const VectorStore& store, const Model& model, const std::string& context) {
  ASSERT_EQ(store.items().size(), model.size()) << context;
  for (const auto& [id, vector] : model) {
    const auto got = store.get(id);
    ASSERT_TRUE(got.has_value()) << context << ": " << id;
    ASSERT_EQ(got->first, vector) << context << ": " << id;
  }
}

// Ids and distances of a few searches, compared bit for bit.
std::vector<std::pair<std::string, float>> searches(const VectorStore& store) {
  std::vector<std::pair<std::string, float>> out;
  std::mt19937 rng(99);
  for (int q = 0; q < 6; ++q) {
    auto found = store.search_with_options(Vector{testing::random_vector(rng, DIMS)}, 10, std::nullopt, 64,
                                           std::nullopt);
    EXPECT_TRUE(found.has_value());
    if (!found) continue;
    for (const SearchResult& hit : *found) out.emplace_back(hit.id, hit.distance);
  }
  return out;
}

class RowsFromFile : public ::testing::TestWithParam<bool> {};

TEST_P(RowsFromFile, ReadsSeeTheRowsWrittenThroughEveryCheckpointAndReopen) {
  const bool sq8 = GetParam();
  TempDir dir;
  const std::filesystem::path path = dir.path() / "db";
  Model model;
  auto store = open_store(path, sq8);
  ASSERT_NE(store, nullptr);

  const auto flush = [&] { ASSERT_TRUE(store->flush().has_value()); };
  // Each step writes, then persists; searches must answer the same before
  // and after the persisting part, which moves rows between memory and file.
  struct Step {
    std::string name;
    std::function<void()> write;
    std::function<void()> persist;
    // Whole chunks of 512 rows the file serves with SQ8 (none without).
    std::uint64_t sq8_chunks;
  };
  const std::vector<Step> steps = {
      {"a first flush", [&] { write_batch(*store, model, 0, 1100); }, flush, 2},
      // Slots after the checkpoint stay in memory.
      {"logged writes after it", [&] { write_logged(*store, model, 0, 30); }, [] {}, 2},
      {"deletes", [&] { erase(*store, model, {"r3", "r700", "w2"}); }, flush, 2},
      // 2,050 slots: the fourth chunk is served, not the third, which holds
      // the row of "w2", deleted before a checkpoint wrote it: the file's
      // zeros there are not the record's vector, which a tombstoned slot
      // still answers with.
      {"writes that fill two chunks", [&] { write_batch(*store, model, 1130, 920); }, flush, 3},
      // Renumbered rows land in a rebuilt file.
      {"a compaction", [&] { ASSERT_EQ(store->compact().value(), 3u); }, flush, 3},
      {"a reopen", [] {},
       [&] {
         store.reset();
         store = open_store(path, sq8);
       },
       3},
  };
  for (const Step& step : steps) {
    step.write();
    const auto before = searches(*store);
    step.persist();
    ASSERT_NE(store, nullptr) << step.name;
    EXPECT_EQ(store->row_chunks_in_file_for_testing(), sq8 ? step.sq8_chunks : 0) << step.name;
    expect_records(*store, model, step.name);
    EXPECT_EQ(searches(*store), before) << step.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Sq8AndFloat, RowsFromFile, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Sq8" : "Float"; });

}  // namespace
}  // namespace quorvex::store
