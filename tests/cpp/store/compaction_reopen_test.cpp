// Compaction followed by a reopen: the saved state holds the renumbered
// records, the index is keyed by their new slots, and writes logged after
// the compaction come back.
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/vask/vask_file.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/store_fixtures.h"
#include "tests/cpp/support/store_model.h"

namespace quorvex::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Model = test_support::RecordModel;
using test_support::expect_records_equal_model;
using test_support::reopen_store;

std::vector<float> point(int i) {
  return {static_cast<float>(i) / 10.0f, static_cast<float>((i * 31) % 97),
          static_cast<float>((i * 17) % 89), static_cast<float>((i * 7) % 83)};
}

void batch(VectorStore& store, Model& model, int first, int count) {
  std::vector<BatchItem> items;
  for (int i = first; i < first + count; ++i) {
    items.push_back({fmt::format("b{}", i), Vector{point(i)}, Json{{"i", i}}});
    model[items.back().id] = items.back().vector.data;
  }
  ASSERT_TRUE(store.set_batch(items).has_value());
}

void erase(VectorStore& store, Model& model, int first, int count) {
  std::vector<std::string> ids;
  for (int i = first; i < first + count; ++i) {
    ids.push_back(fmt::format("b{}", i));
    model.erase(ids.back());
  }
  ASSERT_EQ(store.delete_batch(ids).value(), static_cast<std::size_t>(count));
}

TEST(CompactionReopenTest, SurvivorsOfAFlushedCompactionAreTheirOwnNearest) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  {
    auto store = reopen_store(path);
    batch(*store, model, 0, 1000);
    ASSERT_TRUE(store->flush().has_value());
    batch(*store, model, 1000, 1000);
    ASSERT_TRUE(store->flush().has_value());
    erase(*store, model, 0, 1000);
    ASSERT_TRUE(store->flush().has_value());
    ASSERT_EQ(store->records().slot_count(), 1000u);
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto store = reopen_store(path);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->records().slot_count(), 1000u);
    expect_records_equal_model(*store, model);
  }
}

// Writes logged after the compaction's flush, then a drop without flush
// (what a kill leaves): the reopen replays them over the renumbered state,
// and a flush and second reopen keep them.
TEST(CompactionReopenTest, LoggedWritesAfterTheCompactionSurviveADrop) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  {
    auto store = reopen_store(path);
    batch(*store, model, 0, 1000);
    ASSERT_TRUE(store->flush().has_value());
    batch(*store, model, 1000, 1000);
    ASSERT_TRUE(store->flush().has_value());
    erase(*store, model, 0, 1000);
    ASSERT_TRUE(store->flush().has_value());
    const std::vector<float> fresh{-5, -5, -5, -5};
    ASSERT_TRUE(store->set("fresh", Vector{fresh}, Json::object()).has_value());
    model["fresh"] = fresh;
    erase(*store, model, 1500, 1);
  }
  {
    auto store = reopen_store(path);
    ASSERT_NE(store, nullptr);
    expect_records_equal_model(*store, model);
    ASSERT_TRUE(store->flush().has_value());
  }
  auto store = reopen_store(path);
  ASSERT_NE(store, nullptr);
  expect_records_equal_model(*store, model);
}

// A compaction that was never flushed changes nothing on disk: the reopen
// finds the flushed state plus the log, whatever the renumbering was.
TEST(CompactionReopenTest, UnflushedCompactionLeavesTheSavedStateIntact) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  {
    auto store = reopen_store(path);
    batch(*store, model, 0, 400);
    ASSERT_TRUE(store->flush().has_value());
    erase(*store, model, 100, 200);
    ASSERT_EQ(store->compact().value(), 200u);
    const std::vector<float> late{9, 9, 9, 9};
    ASSERT_TRUE(store->set("late", Vector{late}, Json::object()).has_value());
    model["late"] = late;
  }
  auto store = reopen_store(path);
  ASSERT_NE(store, nullptr);
  expect_records_equal_model(*store, model);
}

// Log checkpoints between a compaction and the next flush write a whole new
// vectors file; the reopen reads every record with its own vector.
TEST(CompactionReopenTest, LogCheckpointsAfterACompactionKeepVectorsWithTheirRecords) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  {
    auto store = reopen_store(path);
    batch(*store, model, 0, 300);
    ASSERT_TRUE(store->flush().has_value());
    erase(*store, model, 0, 150);
    ASSERT_EQ(store->compact().value(), 150u);
    store->set_checkpoint_threshold_for_testing(3);
    for (int i = 0; i < 7; ++i) {
      const std::vector<float> v{100.0f + static_cast<float>(i), 1, 2, 3};
      const std::string id = fmt::format("w{}", i);
      ASSERT_TRUE(store->set(id, Vector{v}, Json::object()).has_value());
      model[id] = v;
    }
  }
  auto store = reopen_store(path);
  ASSERT_NE(store, nullptr);
  expect_records_equal_model(*store, model);
}

// A record the index cannot take (a non-finite value from the log) is left
// out of the compaction's index build, which succeeds, and stays readable.
TEST(CompactionReopenTest, UnindexableRecordSurvivesCompaction) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  {
    auto store = reopen_store(path);
    batch(*store, model, 0, 200);
    ASSERT_TRUE(store->flush().has_value());
  }
  {
    auto file = vask::VaskFile::open(path);
    ASSERT_TRUE(file.has_value());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(file->log_insert("bad", std::vector<float>{nan, 1, 2, 3}, Json::object()).has_value());
    ASSERT_TRUE(file->sync().has_value());
  }
  {
    auto store = reopen_store(path);
    ASSERT_NE(store, nullptr);
    erase(*store, model, 0, 100);
    ASSERT_TRUE(store->flush().has_value());
    EXPECT_EQ(store->records().slot_count(), 101u);
    EXPECT_EQ(store->published_view()->len(), 100u);
    expect_records_equal_model(*store, model, {.unmodelled = 1});
    EXPECT_TRUE(std::isnan(store->get("bad")->first[0]));
  }
  auto store = reopen_store(path);
  ASSERT_NE(store, nullptr);
  expect_records_equal_model(*store, model, {.unmodelled = 1});
  EXPECT_TRUE(std::isnan(store->get("bad")->first[0]));
}

}  // namespace
}  // namespace quorvex::store
