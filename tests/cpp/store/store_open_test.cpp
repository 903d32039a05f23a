// Reopening stores: round trips through the storage file, the records file
// and the log; the choice between the saved segment set, a top-up and a
// rebuild; and the crash shapes that need no process kill (a store dropped
// without flush after synced single writes, files copied or damaged).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/vask/vask_file.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/store/store_open_writes.h"
#include "tests/cpp/support/engine_text.h"
#include "tests/cpp/support/store_model.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::store {
namespace {

using quorvex::test_support::TempDir;

namespace fs = std::filesystem;
using metadata::MetadataFilter;

using Model = test_support::RecordModel;
using test_support::expect_records_equal_model;
using test_support::reopen_store;
using open_writes::delete_ids;
using open_writes::set;

std::vector<float> point(int i, std::size_t dims = 4) {
  // Distinct for every i (the first value), scattered in the others.
  std::vector<float> v(dims);
  v[0] = static_cast<float>(i) / 10.0f;
  for (std::size_t d = 1; d < dims; ++d) v[d] = static_cast<float>((i * 31 + static_cast<int>(d) * 17) % 97);
  return v;
}

void set_batch(VectorStore& store, Model& model, int first, int count, const std::string& prefix = "b") {
  std::vector<BatchItem> items;
  for (int i = first; i < first + count; ++i) {
    items.push_back({fmt::format("{}{}", prefix, i), Vector{point(i)}, Json{{"i", i}}});
    model[items.back().id] = items.back().vector.data;
  }
  auto slots = store.set_batch(items);
  ASSERT_TRUE(slots.has_value()) << slots.error().message();
}

enum class IndexSource { Loaded, ToppedUp, Rebuilt };

// A rebuilt index is one mutable segment; a loaded set has frozen segments
// and an empty mutable one until the top-up fills it.
IndexSource index_source(const VectorStore& store) {
  const auto view = store.published_view();
  EXPECT_NE(view, nullptr);
  if (view == nullptr) return IndexSource::Rebuilt;
  if (view->frozen_count() == 0) return IndexSource::Rebuilt;
  return view->mutable_len() == 0 ? IndexSource::Loaded : IndexSource::ToppedUp;
}

// Round trips

TEST(StoreOpenTest, RoundTripsThroughFlushLogAndReopen) {
  struct Case {
    const char* name;
    bool batch;
    bool flush;
  };
  for (const Case c : {Case{"single writes, flushed", false, true}, Case{"single writes, logged only", false, false},
                       Case{"batch, flushed", true, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "db";
    Model model;
    {
      auto store = reopen_store(path);
      ASSERT_NE(store, nullptr);
      if (c.batch) {
        set_batch(*store, model, 0, 150);
      } else {
        for (int i = 0; i < 30; ++i) set(*store, model, fmt::format("s{}", i), point(i), Json{{"i", i}});
      }
      if (c.flush) {
        ASSERT_TRUE(store->flush().has_value());
      }
    }
    for (int round = 0; round < 2; ++round) {  // reopening a reopened store
      auto store = reopen_store(path);
      ASSERT_NE(store, nullptr);
      expect_records_equal_model(*store, model);
      EXPECT_EQ(store->dimensions(), 4u);
      const auto first = store->get(c.batch ? "b7" : "s7");
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(first->second, (Json{{"i", 7}}));
    }
  }
}

TEST(StoreOpenTest, SettingsComeBackFromTheStorageFile) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  {
    VectorStoreOptions options;
    options.dimensions = 4;
    options.m = 8;
    options.ef_construction = 40;
    options.ef_search = 33;
    options.metric = Metric::Cosine;
    auto store = VectorStore::open_with_options(path, options);
    ASSERT_TRUE(store.has_value());
    Model model;
    set(**store, model, "a", {1, 2, 3, 4});
    ASSERT_TRUE((*store)->flush().has_value());
  }
  auto store = reopen_store(path);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->hnsw_m(), 8u);
  EXPECT_EQ(store->hnsw_ef_construction(), 40u);
  EXPECT_EQ(store->hnsw_ef_search(), 33u);
  EXPECT_EQ(store->metric(), Metric::Cosine);
  EXPECT_EQ(store->len(), 1u);
}

TEST(StoreOpenTest, ReopenedStoreKeepsWritingAndFlushing) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  {
    auto store = reopen_store(path);
    set_batch(*store, model, 0, 200);
    ASSERT_TRUE(store->flush().has_value());
  }
  {
    auto store = reopen_store(path);
    set_batch(*store, model, 200, 100);
    set(*store, model, "b3", point(9999));  // rewrite of a flushed id
    delete_ids(*store, model, {"b4", "b250"});
    ASSERT_TRUE(store->flush().has_value());
  }
  auto store = reopen_store(path);
  expect_records_equal_model(*store, model);
}

// The saved segment set

TEST(StoreOpenTest, SavedSetIsLoadedToppedUpOrRebuilt) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  {
    auto store = reopen_store(path);
    set_batch(*store, model, 0, 300);
    ASSERT_TRUE(store->flush().has_value());
  }
  {
    SCOPED_TRACE("clean reopen maps the saved set");
    auto store = reopen_store(path);
    EXPECT_EQ(index_source(*store), IndexSource::Loaded);
    expect_records_equal_model(*store, model);
    for (int i = 0; i < 3; ++i) set(*store, model, fmt::format("new{}", i), point(5000 + i));
  }
  {
    SCOPED_TRACE("logged writes are inserted into the loaded set");
    auto store = reopen_store(path);
    EXPECT_EQ(index_source(*store), IndexSource::ToppedUp);
    EXPECT_EQ(store->published_view()->mutable_len(), 3u);
    expect_records_equal_model(*store, model);
    delete_ids(*store, model, {"b10"});
  }
  {
    SCOPED_TRACE("a logged delete leaves the set holding a removed vector");
    auto store = reopen_store(path);
    EXPECT_EQ(index_source(*store), IndexSource::Rebuilt);
    expect_records_equal_model(*store, model);
  }
}

// Damaged segment files are never a reason to fail the open: the index is
// rebuilt from the records.
TEST(StoreOpenTest, DamagedSegmentFilesCauseARebuild) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const std::vector<Case> cases = {
      {"manifest not JSON", [](const fs::path& d) { std::ofstream(d / "manifest.json") << "{not json"; }},
      {"manifest generation changed",
       [](const fs::path& d) {
         std::ifstream in(d / "manifest.json");
         Json manifest = Json::parse(in);
         manifest["generation"] = manifest["generation"].get<std::uint64_t>() + 5;
         in.close();
         std::ofstream(d / "manifest.json") << manifest.dump();
       }},
      {"segment file truncated",
       [](const fs::path& d) {
         for (const auto& entry : fs::directory_iterator(d)) {
           if (entry.path().extension() == ".bin") fs::resize_file(entry.path(), 100);
         }
       }},
      {"segment directory removed", [](const fs::path& d) { fs::remove_all(d); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "db";
    Model model;
    {
      auto store = reopen_store(path);
      set_batch(*store, model, 0, 200);
      ASSERT_TRUE(store->flush().has_value());
    }
    c.damage(segments_dir_for(path));
    auto store = reopen_store(path);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(index_source(*store), IndexSource::Rebuilt);
    expect_records_equal_model(*store, model);
  }
}

TEST(StoreOpenTest, BadPendingMergeRecordIsRemoved) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  {
    auto store = reopen_store(path);
    set_batch(*store, model, 0, 200);
    ASSERT_TRUE(store->flush().has_value());
  }
  const fs::path record = segments_dir_for(path) / "pending_merge.meta";
  std::ofstream(record) << "garbage";
  auto store = reopen_store(path);
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(index_source(*store), IndexSource::Loaded);
  expect_records_equal_model(*store, model);
}

// An index rebuilt at open must not restart generations and segment ids
// beside the old files: its first save would otherwise reuse the old set's
// generation and file names.
TEST(StoreOpenTest, RebuiltIndexSavesANewerSetThatReloads) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  std::uint64_t first_generation = 0;
  {
    auto store = reopen_store(path);
    set_batch(*store, model, 0, 200);
    ASSERT_TRUE(store->flush().has_value());
    first_generation = store->published_view()->generation();
    delete_ids(*store, model, {"b1", "b2"});
  }
  {
    auto store = reopen_store(path);
    ASSERT_EQ(index_source(*store), IndexSource::Rebuilt);
    EXPECT_GT(store->published_view()->generation(), first_generation);
    ASSERT_TRUE(store->flush().has_value());
  }
  auto store = reopen_store(path);
  EXPECT_EQ(index_source(*store), IndexSource::Loaded);
  expect_records_equal_model(*store, model);
}

// Crash shapes

TEST(StoreOpenTest, LoggedSetAndDeleteSurviveReopenFlushAndReopen) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  {
    auto store = reopen_store(path);
    set_batch(*store, model, 0, 1000);
    ASSERT_TRUE(store->flush().has_value());
    set(*store, model, "fresh", point(123456));
    delete_ids(*store, model, {"b17"});
  }
  {
    auto store = reopen_store(path);
    expect_records_equal_model(*store, model, {.probe = std::vector<std::string>{"fresh", "b0", "b999"}});
    ASSERT_TRUE(store->flush().has_value());
  }
  auto store = reopen_store(path);
  EXPECT_FALSE(store->contains("b17"));
  expect_records_equal_model(*store, model, {.probe = std::vector<std::string>{"fresh", "b0", "b999"}});
}

// A metadata-only change of an early record makes its slot dirty although
// the saved set holds its vector; records written after a vectors-only
// checkpoint appear only in the log. Both must end up indexed exactly once.
TEST(StoreOpenTest, DeltaAfterVectorsOnlyCheckpointIndexesEveryRecordOnce) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  std::vector<std::string> late;
  {
    auto store = reopen_store(path);
    set_batch(*store, model, 0, 200);
    ASSERT_TRUE(store->flush().has_value());
    // The store's metadata update works through the record store's slot
    // update, which marks the slot dirty without moving the record.
    auto& records = const_cast<RecordStore&>(store->records());
    ASSERT_TRUE(records.update_metadata(*records.get_slot("b5"), Json{{"tag", "changed"}}).has_value());
    store->set_checkpoint_threshold_for_testing(3);
    for (int i = 0; i < 3; ++i) set(*store, model, fmt::format("c{}", i), point(3000 + i));
    ASSERT_TRUE(fs::exists(vask::VaskFile::compute_records_path(path)));
    for (int i = 0; i < 2; ++i) {
      late.push_back(fmt::format("late{}", i));
      set(*store, model, late.back(), point(4000 + i));
    }
    // Dropped without flush: the two late writes exist only in the log.
  }
  for (int round = 0; round < 2; ++round) {
    auto store = reopen_store(path);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(index_source(*store), IndexSource::ToppedUp);
    expect_records_equal_model(*store, model);
    std::vector<std::string> newer = late;
    newer.insert(newer.end(), {"c0", "c1", "c2", "b5"});
    expect_records_equal_model(*store, model, {.probe = newer});
    EXPECT_EQ(store->get("b5")->second, (Json{{"tag", "changed"}}));
  }
}

// Stale rows of removed records stay in the vectors file; they must never
// come back as records, whether the flush compacted (above one tombstone in
// four) or kept the tombstones.
TEST(StoreOpenTest, FlushedDeletesLeaveNoSynthesisedRecords) {
  for (const int deleted : {300, 200}) {
    SCOPED_TRACE(deleted);
    TempDir dir;
    const fs::path path = dir.path() / "db";
    Model model;
    {
      auto store = reopen_store(path);
      set_batch(*store, model, 0, 1000);
      ASSERT_TRUE(store->flush().has_value());
      std::vector<std::string> gone;
      for (int i = 0; i < deleted; ++i) gone.push_back(fmt::format("b{}", i * 3));
      delete_ids(*store, model, gone);
      ASSERT_TRUE(store->flush().has_value());
    }
    for (int round = 0; round < 2; ++round) {
      auto store = reopen_store(path);
      ASSERT_EQ(store->len(), static_cast<std::size_t>(1000 - deleted));
      for (const std::string& id : store->ids()) EXPECT_FALSE(id.starts_with("__slot_")) << id;
      expect_records_equal_model(*store, model, {.probe = std::vector<std::string>{"b1", "b500", "b998"}});
    }
  }
}

// A records file older than the storage file's last commit, put back with
// the storage file's modification time, must not hide what that commit holds.
TEST(StoreOpenTest, StaleRecordsFileCopiedBackDoesNotLoseLaterRecords) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  const fs::path records_path = vask::VaskFile::compute_records_path(path);
  const fs::path copy = dir.path() / "records.copy";
  Model model;
  {
    auto store = reopen_store(path);
    set_batch(*store, model, 0, 50);
    ASSERT_TRUE(store->flush().has_value());
    store->set_checkpoint_threshold_for_testing(2);
    for (int i = 0; i < 2; ++i) set(*store, model, fmt::format("c{}", i), point(100 + i));
    ASSERT_TRUE(fs::exists(records_path));
    fs::copy_file(records_path, copy);
    store->set_checkpoint_threshold_for_testing(1000);
    set(*store, model, "late", point(777));
    ASSERT_TRUE(store->flush().has_value());
  }
  fs::copy_file(copy, records_path, fs::copy_options::overwrite_existing);
  fs::last_write_time(records_path, fs::last_write_time(vask::VaskFile::compute_vask_path(path)));
  auto store = reopen_store(path);
  ASSERT_NE(store, nullptr);
  expect_records_equal_model(*store, model);
}

TEST(StoreOpenTest, LoggedRecordIsFoundByCountAndFilteredSearch) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  {
    auto store = reopen_store(path);
    for (int i = 0; i < 10; ++i) {
      set(*store, model, fmt::format("r{}", i), point(i), Json{{"cat", i % 2 == 0 ? "a" : "b"}});
    }
    ASSERT_TRUE(store->flush().has_value());
    set(*store, model, "extra", point(50), Json{{"cat", "a"}});
  }
  auto store = reopen_store(path);
  const MetadataFilter is_a = MetadataFilter::Eq{"cat", Json("a")};
  EXPECT_EQ(store->count_by_filter(is_a), 6u);
  EXPECT_EQ(store->count_by_filter(MetadataFilter::Eq{"cat", Json("b")}), 5u);
  auto found = store->search_with_options(Vector{point(50)}, 10, is_a, std::nullopt, std::nullopt);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 6u);
  EXPECT_EQ(found->front().id, "extra");
}

// A log cut off inside an entry (a crash during the append) keeps every
// complete entry, and the store goes on logging after the cut.
TEST(StoreOpenTest, TornLogTailKeepsEveryCompleteEntry) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  {
    auto store = reopen_store(path);
    set_batch(*store, model, 0, 20);
    ASSERT_TRUE(store->flush().has_value());
    for (int i = 0; i < 4; ++i) set(*store, model, fmt::format("s{}", i), point(100 + i));
  }
  {
    std::ofstream wal(vask::VaskFile::compute_wal_path(path), std::ios::binary | std::ios::app);
    unsigned char header[20] = {1};  // InsertNode
    header[12] = 100;                // data_len 100
    wal.write(reinterpret_cast<const char*>(header), sizeof header);
    wal.write("0123456789", 10);
  }
  {
    auto store = reopen_store(path);
    ASSERT_NE(store, nullptr);
    expect_records_equal_model(*store, model);
    set(*store, model, "after", point(999));
  }
  auto store = reopen_store(path);
  ASSERT_NE(store, nullptr);
  expect_records_equal_model(*store, model);
}

// A log entry claiming more than the log's cap is not a torn tail: the open
// fails with the reader's text and drops what it built, so the next open
// (after the entry is removed) is not refused for the lock.
TEST(StoreOpenTest, LogEntryBeyondTheLengthCapFailsTheOpen) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  {
    auto store = reopen_store(path);
    set_batch(*store, model, 0, 20);
    ASSERT_TRUE(store->flush().has_value());
    set(*store, model, "s0", point(100));
  }
  const fs::path wal_path = vask::VaskFile::compute_wal_path(path);
  const auto wal_size = fs::file_size(wal_path);
  {
    std::ofstream wal(wal_path, std::ios::binary | std::ios::app);
    unsigned char header[20] = {1};  // InsertNode
    const std::uint32_t data_len = 104857601;
    std::memcpy(header + 12, &data_len, sizeof data_len);
    wal.write(reinterpret_cast<const char*>(header), sizeof header);
  }
  auto failed = VectorStore::open(path);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("WAL entry has suspicious data_len: 104857601 bytes"),
            std::string::npos)
      << failed.error().message();
  fs::resize_file(wal_path, wal_size);
  auto store = reopen_store(path);
  ASSERT_NE(store, nullptr);
  expect_records_equal_model(*store, model);
}

TEST(StoreOpenTest, QuantizedStoreReopensWithItsBatch) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  constexpr std::size_t DIMS = 16;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  auto batch = [&](int first, int count) {
    std::vector<BatchItem> items;
    for (int i = first; i < first + count; ++i) {
      std::vector<float> v(DIMS);
      for (float& x : v) x = uniform(rng);
      items.push_back({fmt::format("q{}", i), Vector{v}, Json::object()});
      model[items.back().id] = v;
    }
    return items;
  };
  {
    VectorStoreOptions options;
    options.dimensions = DIMS;
    options.quantization = true;
    auto store = VectorStore::open_with_options(path, options);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->set_batch(batch(0, 2000)).has_value());
    ASSERT_TRUE((*store)->set_batch(batch(2000, 100)).has_value());
    ASSERT_TRUE((*store)->flush().has_value());
  }
  auto store = reopen_store(path);
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->is_quantized());
  std::vector<std::string> newest;
  for (int i = 2000; i < 2100; ++i) newest.push_back(fmt::format("q{}", i));
  expect_records_equal_model(*store, model, {.probe = newest});
}

// A record whose vector the index cannot take (a non-finite value written
// by an older build) stays readable and out of the index; it must not make
// every open fail.
TEST(StoreOpenTest, UnindexableRecordStaysReadableAndOutOfTheIndex) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  {
    auto store = reopen_store(path);
    set_batch(*store, model, 0, 150);
    ASSERT_TRUE(store->flush().has_value());
  }
  {
    auto file = vask::VaskFile::open(path);
    ASSERT_TRUE(file.has_value());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(file->log_insert("bad", std::vector<float>{nan, 1, 2, 3}, Json::object()).has_value());
    ASSERT_TRUE(file->sync().has_value());
  }
  auto store = reopen_store(path);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->len(), 151u);
  const auto bad = store->get("bad");
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(std::isnan(bad->first[0]));
  for (const std::string id : {"b0", "b149"}) {
    auto results = store->search_with_options(Vector{model.at(id)}, 3, std::nullopt, 100, std::nullopt);
    ASSERT_TRUE(results.has_value()) << results.error().message();
    EXPECT_EQ(results->front().id, id);
  }
  EXPECT_EQ(store->published_view()->len(), 150u);
}

// Acknowledged single writes live in the log until a checkpoint; a storage
// file lost beside it must not take them along, whichever way it is opened.
TEST(StoreOpenTest, LogBesideAMissingStorageFileIsReplayed) {
  struct Case {
    const char* name;
    std::function<StoreResult<std::unique_ptr<VectorStore>>(const fs::path&)> open;
  } cases[] = {
      {"open", [](const fs::path& path) { return VectorStore::open(path, test_support::engine_text()); }},
      {"open_with_options",
       [](const fs::path& path) {
         VectorStoreOptions options;
         options.dimensions = 4;
         options.text_index_factory = test_support::engine_text();
         return VectorStore::open_with_options(path, options);
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path path = dir.path() / "db";
    Model model;
    {
      auto store = reopen_store(path);
      for (int i = 0; i < 5; ++i) set(*store, model, fmt::format("s{}", i), point(i));
    }
    fs::remove(vask::VaskFile::compute_vask_path(path));
    auto store = c.open(path);
    ASSERT_TRUE(store.has_value()) << c.name << ": " << store.error().message();
    expect_records_equal_model(**store, model);
  }
}

// A text index whose storage file is gone holds documents no record backs:
// neither an open nor an attach over the missing file may take it up, and
// the refusal leaves every file as it was.
TEST(StoreOpenTest, TextIndexBesideAMissingStorageFileIsRefused) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  {
    auto store = reopen_store(path);
    ASSERT_TRUE(store->enable_text_search().has_value());
    ASSERT_TRUE(store->set_with_text("a", Vector{point(1)}, "apple", Json::object()).has_value());
    ASSERT_TRUE(store->flush().has_value());
  }
  const fs::path vask_path = vask::VaskFile::compute_vask_path(path);
  fs::remove(vask_path);
  const std::string expected = fmt::format("Storage file {} is missing but its text index {} holds documents",
                                           vask_path.string(), (path / "text_index").string());
  struct Case {
    const char* name;
    std::function<StoreResult<std::unique_ptr<VectorStore>>()> open;
  } cases[] = {
      {"open", [&] { return VectorStore::open(path, test_support::engine_text()); }},
      {"persist",
       [&]() -> StoreResult<std::unique_ptr<VectorStore>> {
         VectorStoreOptions options;
         options.dimensions = 2;
         options.text_index_factory = test_support::engine_text();
         ASSIGN_OR_RETURN(auto in_memory, options.build());
         return VectorStore::persist(std::move(in_memory), path);
       }},
  };
  for (const Case& c : cases) {
    auto refused = c.open();
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().message(), expected) << c.name;
    EXPECT_FALSE(fs::exists(vask_path)) << c.name;
  }
}

// A failed open releases the file lock: the same store opens once the cause
// is gone.
TEST(StoreOpenTest, FailedOpenReleasesTheLock) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  Model model;
  {
    auto store = reopen_store(path);
    set(*store, model, "a", point(1));
  }
  fs::create_directories(path);
  std::ofstream(path / "text_index") << "not a directory";
  auto failed = VectorStore::open(path, test_support::engine_text());
  ASSERT_FALSE(failed.has_value());
  // The text index's directory is a plain file: the open fails naming it.
  EXPECT_EQ(failed.error().message(), "Text index " + (path / "text_index").string() + " is not a directory");
  fs::remove(path / "text_index");
  auto store = reopen_store(path);
  ASSERT_NE(store, nullptr);
  expect_records_equal_model(*store, model);
}

}  // namespace
}  // namespace quorvex::store
