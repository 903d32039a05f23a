// A large store reopened with its manifest, metadata texts, records and id
// maps read concurrently; kept apart from the other reopen tests so that the
// ThreadSanitizer build compiles only this one.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/store_open_writes.h"
#include "tests/cpp/support/store_model.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::store {
namespace {

using quorvex::test_support::TempDir;

namespace fs = std::filesystem;
using metadata::MetadataFilter;

using Model = test_support::RecordModel;
using open_writes::delete_ids;
using open_writes::set;
using test_support::expect_records_equal_model;
using test_support::reopen_store;

// A store large enough for the open to read its manifest, metadata texts,
// records and id maps concurrently, in many ranges: every record and its
// metadata come back, and filters answer from the saved metadata index
// (nothing logged since the flush) or from one rebuilt over the log.
TEST(StoreOpenTest, LargeStoreRecoveredConcurrentlyMatchesWhatWasWritten) {
  for (const bool logged_after_flush : {false, true}) {
    SCOPED_TRACE(logged_after_flush ? "records logged after the flush" : "flushed only");
    TempDir dir;
    const fs::path path = dir.path() / "db";
    Model model;
    constexpr int COUNT = 6000;
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    const auto draw = [&] {
      std::vector<float> v(8);
      for (float& x : v) x = normal(rng);
      return v;
    };
    {
      auto store = reopen_store(path);
      ASSERT_NE(store, nullptr);
      std::vector<BatchItem> items;
      for (int i = 0; i < COUNT; ++i) {
        Json metadata = {{"i", i}, {"cat", i % 3 == 0 ? "a" : "b"}};
        if (i % 5 == 0) metadata["tags"] = Json::array({"x", i});
        items.push_back({fmt::format("r{}", i), Vector{draw()}, std::move(metadata)});
        model[items.back().id] = items.back().vector.data;
      }
      ASSERT_TRUE(store->set_batch(items).has_value());
      ASSERT_TRUE(store->flush().has_value());
      if (logged_after_flush) {
        delete_ids(*store, model, {"r0", "r3"});
        set(*store, model, "late", draw(), Json{{"cat", "a"}});
      }
    }
    auto store = reopen_store(path);
    ASSERT_NE(store, nullptr);
    const std::vector<std::string> probe = {"r1", "r2999", "r5995", "r5999"};
    expect_records_equal_model(*store, model, {.probe = probe});
    for (const int i : {1, 5, 2999, 5995, COUNT - 1}) {
      const auto got = store->get(fmt::format("r{}", i));
      ASSERT_TRUE(got.has_value()) << i;
      Json expected = {{"i", i}, {"cat", i % 3 == 0 ? "a" : "b"}};
      if (i % 5 == 0) expected["tags"] = Json::array({"x", i});
      EXPECT_TRUE(strict_equal(got->second, expected)) << i << ": " << got->second.dump();
    }
    const std::size_t with_a = COUNT / 3 + (logged_after_flush ? 1 - 2 : 0);
    EXPECT_EQ(store->count_by_filter(MetadataFilter::Eq{"cat", Json("a")}), with_a);
    auto found = store->search_with_options(Vector{model.at("r4242")}, 1, MetadataFilter::Eq{"i", Json(4242)},
                                            std::nullopt, std::nullopt);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().id, "r4242");
  }
}

// The metadata index read back at open builds its reverse map on its first
// write. Filters read it from two threads while the first writes after the
// open change and remove indexed records: every count a reader sees is one
// the writes can give, and the end state is exact.
TEST(StoreOpenTest, FirstWritesToAReopenedMetadataIndexBesideConcurrentFilters) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  constexpr int COUNT = 2000;
  {
    auto store = reopen_store(path);
    ASSERT_NE(store, nullptr);
    std::vector<BatchItem> items;
    for (int i = 0; i < COUNT; ++i) {
      items.push_back({fmt::format("r{}", i), Vector{std::vector<float>(4, static_cast<float>(i))},
                       Json{{"i", i}, {"cat", i % 2 == 0 ? "a" : "b"}}});
    }
    ASSERT_TRUE(store->set_batch(items).has_value());
    ASSERT_TRUE(store->flush().has_value());
  }
  auto store = reopen_store(path);
  ASSERT_NE(store, nullptr);
  const MetadataFilter is_a = MetadataFilter::Eq{"cat", Json("a")};
  constexpr int MOVED = 20;
  std::atomic<bool> done{false};
  std::atomic<int> bad_counts{0};
  const auto read = [&] {
    while (!done.load()) {
      const std::size_t a = store->count_by_filter(is_a);
      // Each write moves one record from "a" to "b" or deletes one of "a".
      if (a > COUNT / 2 || a < COUNT / 2 - MOVED) bad_counts.fetch_add(1);
      // Short pauses let the writer take the index between the readers.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  };
  std::thread first(read);
  std::thread second(read);
  for (int k = 0; k < MOVED; ++k) {
    const std::string id = fmt::format("r{}", 2 * k);
    if (k % 2 == 0) {
      auto moved = store->set(id, Vector{std::vector<float>(4, 0.5f)}, Json{{"i", 2 * k}, {"cat", "b"}});
      ASSERT_TRUE(moved.has_value());
    } else {
      ASSERT_TRUE(store->delete_batch(std::vector<std::string>{id}).has_value());
    }
  }
  done.store(true);
  first.join();
  second.join();
  EXPECT_EQ(bad_counts.load(), 0);
  EXPECT_EQ(store->count_by_filter(is_a), std::size_t{COUNT / 2 - MOVED});
  EXPECT_EQ(store->count_by_filter(MetadataFilter::Eq{"i", Json(0)}), 1u);
  EXPECT_EQ(store->count_by_filter(MetadataFilter::Eq{"i", Json(2)}), 0u);
}

}  // namespace
}  // namespace quorvex::store
