/*
 * Exercises a vector store through construction, writes, reads and flushes, comparing slots, error
 * texts and search hits with values worked out by hand or taken from a second store. Tests of the
 * order of storage calls and of failures put a fake backend into an in-memory store and share a
 * journal with it: the test sets the faults there and reads back the calls. Tests of what reaches
 * the disk use real files in a temporary directory. There the store holds a lock on its file, so
 * it has to be destroyed or reset before the same path is opened again.
 */
#include "src/vector/store/vector_store.h"

#include <sys/stat.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/vask/vask_file.h"
#include "src/vector/hnsw/segment_manager.h"
#include "tests/cpp/store/fake_backend.h"
#include "tests/cpp/support/engine_text.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::store {
namespace {

using quorvex::test_support::TempDir;

namespace fs = std::filesystem;
using testing::BackendJournal;
using testing::FakeBackend;

// Builds a store without storage. ASSERT cannot be used in a function that returns a value, so a
// test that expects the build itself to fail must call build directly and look at the error.
std::unique_ptr<VectorStore> memory_store(VectorStoreOptions options = {}) {
  auto store = options.build();
  EXPECT_TRUE(store.has_value());
  return std::move(*store);
}

// Integer literals may stand in the braces because they are constants that a float holds exactly;
// an integer known only at run time needs a cast, as in float(i), or the braces refuse it as
// narrowing.
Vector vec(std::initializer_list<float> values) { return Vector{std::vector<float>(values)}; }

// The store owns the backend, while the journal is shared with the test, which can therefore
// switch faults on and read the calls after the backend has been moved away. Attach it before the
// writes whose calls matter.
std::shared_ptr<BackendJournal> attach_fake(VectorStore& store) {
  auto journal = std::make_shared<BackendJournal>();
  store.set_storage_backend_for_testing(std::make_unique<FakeBackend>(journal));
  return journal;
}

TEST(VectorStoreConstructionTest, BuildResolvesDefaults) {
  VectorStoreOptions options;
  options.dimensions = 128;
  auto store = memory_store(options);
  EXPECT_EQ(store->hnsw_m(), 16u);
  EXPECT_EQ(store->hnsw_ef_construction(), 100u);
  EXPECT_EQ(store->hnsw_ef_search(), 100u);
  EXPECT_EQ(store->metric(), Metric::L2);
  EXPECT_EQ(store->oversample(), 3.0f);
  EXPECT_FALSE(store->rescore());
  EXPECT_FALSE(store->has_storage());
  EXPECT_FALSE(store->has_text_index());
  EXPECT_EQ(store->len(), 0u);
  EXPECT_EQ(store->dimensions(), 128u);

  struct Case {
    bool quantization;
    std::optional<bool> rescore;
    bool expected;
  };
  // An unset rescore follows quantization, while an explicit value wins in both directions:
  // quantized with false stays false, and unquantized with true stays true.
  for (const Case c : {Case{true, std::nullopt, true}, Case{true, false, false},
                       Case{false, std::nullopt, false}, Case{false, true, true}}) {
    VectorStoreOptions o;
    o.quantization = c.quantization;
    o.rescore = c.rescore;
    EXPECT_EQ(memory_store(o)->rescore(), c.expected);
  }
}

TEST(VectorStoreConstructionTest, ATextConfigurationOpensATextIndexInMemory) {
  VectorStoreOptions options = test_support::with_engine_text();
  options.text_search_config = TextSearchConfig{};
  const auto store = options.build();
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_TRUE((*store)->has_text_search());
  EXPECT_EQ((*store)->text_search_config(), TextSearchConfig{});
  // A budget below the writer's minimum fails the build with the writer's text.
  options.text_search_config = TextSearchConfig{14};
  const auto refused = options.build();
  ASSERT_FALSE(refused.has_value());
  // The whole text is compared, so the error of the text writer has to come through without a
  // prefix from the store.
  EXPECT_EQ(refused.error().message(), "An invalid argument was passed: 'The memory arena in bytes per thread needs to be at least 15000000.'");
}

TEST(VectorStoreConstructionTest, SegmentsDirAppendsSuffix) {
  // The suffix goes after the complete name and replaces no extension: x.vask becomes
  // x.vask.segments.
  EXPECT_EQ(segments_dir_for("db"), fs::path("db.segments"));
  EXPECT_EQ(segments_dir_for("data/x.vask"), fs::path("data/x.vask.segments"));
}

TEST(VectorStoreConstructionTest, InvalidIndexParametersFailTheFirstWrite) {
  struct Case {
    std::size_t m;
    bool quantization;
    Metric metric;
  };
  // Both configurations pass the build, which checks neither m against zero nor quantization
  // against the metric. The error appears when the first set tries to create the index, and by
  // then the vector of three values has already fixed the dimensions.
  for (const Case c : {Case{0, false, Metric::L2}, Case{16, true, Metric::Cosine}}) {
    VectorStoreOptions options;
    options.m = c.m;
    options.quantization = c.quantization;
    options.metric = c.metric;
    auto store = memory_store(options);
    const auto written = store->set("a", vec({1, 2, 3}), Json::object());
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().message().starts_with("Failed to create segment manager: "))
        << written.error().message();
    EXPECT_EQ(store->dimensions(), 3u);  // fixed nonetheless
    EXPECT_EQ(store->len(), 0u);
  }
}

TEST(VectorStoreConstructionTest, ExistingIndexRefusesOtherDimensions) {
  auto store = memory_store();
  // The first write fixes the dimensions at 2 and creates the index. Asking for the same length
  // again then succeeds, while 3 is refused with the text that a single set of a wrong length also
  // gives.
  ASSERT_TRUE(store->set("a", vec({1, 2}), Json::object()).has_value());
  EXPECT_TRUE(store->ensure_segments_initialized(2).has_value());
  const auto other = store->ensure_segments_initialized(3);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "Vector dimension mismatch: store expects 2, got 3");
}

TEST(VectorStoreConstructionTest, OpenWithOptionsOnNewPathWritesOnlyRequestedConfig) {
  TempDir dir;
  struct Case {
    std::size_t dimensions;
    bool quantization;
  };
  int n = 0;
  // Zero dimensions means that the length is still open. Each case gets its own path through the
  // counter, so none of them finds the files of the one before.
  for (const Case c : {Case{0, false}, Case{8, false}, Case{8, true}}) {
    const fs::path path = dir.path() / fmt::format("db{}", n++);
    VectorStoreOptions options;
    options.dimensions = c.dimensions;
    options.quantization = c.quantization;
    options.m = 32;
    {
      auto store = VectorStore::open_with_options(path, options);
      ASSERT_TRUE(store.has_value()) << store.error().message();
      EXPECT_TRUE((*store)->has_storage());
      EXPECT_EQ((*store)->hnsw_m(), 32u);
      EXPECT_EQ((*store)->rescore(), c.quantization);
      // The lock is held while the store lives.
      EXPECT_FALSE(vask::VaskFile::open(path).has_value());
      (*store)->with_storage_for_testing([&](vask::StorageBackend& backend) {
        // The cast to a reference throws if the backend is of another type, so the checks below
        // cannot be passed over silently.
        const auto& file = dynamic_cast<const vask::VaskFile&>(backend);
        // A missing key reads as 0 here, so the first case accepts an absent entry, while 8 has to
        // be present in the file.
        EXPECT_EQ(file.get_config("dimensions").value_or(0), c.dimensions);
        EXPECT_EQ(file.get_config("quantization").has_value(), c.quantization);
        // m reaches the header only at the first flush.
        EXPECT_EQ(file.header().hnsw_m, 16u);
      });
    }
  }
}

TEST(VectorStoreConstructionTest, ExistenceCheckErrorsAreNotTakenForAbsence) {
  TempDir dir;
  const fs::path file = dir.path() / "plain";
  // The temporary stream is destroyed at the end of this statement, which closes the file and
  // writes its content out before the open below.
  std::ofstream(file) << "not a database";
  // stat reports ENOTDIR, not ENOENT: the open must fail, not create.
  const auto store = VectorStore::open_with_options(file / "db", VectorStoreOptions{});
  ASSERT_FALSE(store.has_value());
  EXPECT_NE(store.error().message().find("Not a directory"), std::string::npos)
      << store.error().message();
  // Reading the text back shows that the refused open neither truncated nor replaced the file that
  // stood in the way.
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "not a database");
}

TEST(VectorStoreConstructionTest, OpenCreatesEmptyStoreAndPersistRefusesSecondStorage) {
  TempDir dir;
  auto store = VectorStore::open(dir.path() / "db");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  EXPECT_EQ((*store)->dimensions(), 0u);
  EXPECT_TRUE(fs::exists(dir.path() / "db.vask"));
  // A store opened from a path already has storage, so persist refuses it. The store is moved in
  // even then, and the caller gets back just the error.
  const auto again = VectorStore::persist(std::move(*store), dir.path() / "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Store already has persistence enabled");
  // The store was dropped with its lock.
  EXPECT_TRUE(vask::VaskFile::open(dir.path() / "db").has_value());
}

TEST(VectorStoreConstructionTest, PersistAttachesStorageAndFlushWritesRecords) {
  TempDir dir;
  VectorStoreOptions options;
  // A field of 16 bits would keep 70000 - 65536 = 4464 of this value, which the header check below
  // would show.
  options.ef_construction = 70000;  // beyond 16 bits: must not be cut
  auto store = memory_store(options);
  ASSERT_TRUE(store->set("a", vec({1, 2}), Json{{"k", 1}}).has_value());
  auto persisted = VectorStore::persist(std::move(store), dir.path() / "db");
  ASSERT_TRUE(persisted.has_value()) << persisted.error().message();
  ASSERT_TRUE((*persisted)->flush().has_value());
  // Drops the store inside the result and with it the file lock, without which the open on the
  // next line would fail.
  persisted->reset();
  auto file = vask::VaskFile::open(dir.path() / "db");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->header().hnsw_ef_construction, 70000u);
  const vask::VaskSnapshot snapshot = file->load_persisted_snapshot_with_live_slots(std::nullopt);
  // The record was set while the store still had no storage, so the flush has to write records
  // older than the attachment too.
  EXPECT_EQ(snapshot.id_to_slot.size(), 1u);
}

TEST(VectorStoreConstructionTest, PersistedQuantizedStoreReopensQuantized) {
  TempDir dir;
  VectorStoreOptions options;
  options.dimensions = 2;
  options.quantization = true;
  // The store is still empty when it is persisted, so the dimensions and the quantization come
  // from the options and not from a record.
  auto persisted = VectorStore::persist(memory_store(options), dir.path() / "db");
  ASSERT_TRUE(persisted.has_value()) << persisted.error().message();
  // The configuration reaches the file with its first flush.
  ASSERT_TRUE((*persisted)->flush().has_value());
  // This record comes after the only flush the test asks for, so the length of 1 after reopening
  // shows that a set needs no flush of its own to survive.
  ASSERT_TRUE((*persisted)->set("a", vec({1, 2}), Json::object()).has_value());
  persisted->reset();
  auto reopened = VectorStore::open(dir.path() / "db");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_TRUE((*reopened)->is_quantized());
  EXPECT_EQ((*reopened)->len(), 1u);
}

// Writes

TEST(VectorStoreWriteTest, MismatchTextsStayDistinct) {
  // Four paths detect a wrong length, and each has its own text: a single set, a batch with new
  // items, a batch with a known id, and a batch on a store without an index. The texts are
  // compared whole, so merging the checks would fail here.
  auto store = memory_store();
  ASSERT_TRUE(store->set("a", vec({1, 2}), Json::object()).has_value());

  const auto single = store->set("b", vec({1, 2, 3}), Json::object());
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().message(), "Vector dimension mismatch: store expects 2, got 3");

  // With an index: a wrong-length new item fails before any new item.
  const std::vector<BatchItem> fresh = {{"c", vec({1, 1}), Json::object()},
                                        {"d", vec({1, 1, 1}), Json::object()}};
  const auto batch = store->set_batch(fresh);
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(batch.error().message(), "Vector dimension mismatch");
  // The item c has the right length and comes first, yet it is not stored: the lengths of the new
  // items are checked before the first of them is written.
  EXPECT_FALSE(store->contains("c"));

  // A known item of another length: the record store's own text.
  const std::vector<BatchItem> known = {{"a", vec({1, 1, 1}), Json::object()}};
  const auto known_batch = store->set_batch(known);
  ASSERT_FALSE(known_batch.has_value());
  EXPECT_EQ(known_batch.error().message(), "Vector dimension mismatch: expected 2, got 3");

  // Without an index, the first new item is checked against the store.
  VectorStoreOptions options;
  // The options fix the length at 3 with no record written yet, so there is no index whose length
  // check could answer first.
  options.dimensions = 3;
  auto fixed = memory_store(options);
  const std::vector<BatchItem> wrong = {{"x", vec({1, 2}), Json::object()}};
  const auto fixed_batch = fixed->set_batch(wrong);
  ASSERT_FALSE(fixed_batch.has_value());
  EXPECT_EQ(fixed_batch.error().message(), "Vector dimension mismatch: store expects 3, got 2");
}

TEST(VectorStoreWriteTest, RefusesWhatTheReadersWouldDropBeforeAnyChange) {
  struct Case {
    std::string id;
    std::vector<float> vector;
    Json metadata;
    std::string message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each oversized value is one past its limit, or just over it. The metadata is measured as JSON
  // text: the string has 16777216 characters, and the braces, the key, the colon and the quotes
  // add 8, which gives 16777224.
  const std::vector<Case> cases = {
      {std::string(65537, 'x'), {1, 2}, Json::object(), "String ID length 65537 exceeds maximum 65536"},
      {"v", std::vector<float>(1048577, 0.5f), Json::object(),
       "Vector dimension 1048577 exceeds maximum 1048576"},
      {"m", {1, 2}, Json{{"k", std::string(16777216, 'a')}}, "Metadata length 16777224 exceeds maximum 16777216"},
      {"n", {1, nan}, Json::object(), "Vector contains invalid values (NaN or Infinity)"},
      {"i", {-inf, 1}, Json::object(), "Vector contains invalid values (NaN or Infinity)"},
  };
  // A new store for each case makes the refused item its first write. Zero length, zero dimensions
  // and no index afterwards then show that nothing was changed before the refusal.
  for (const Case& c : cases) {
    auto store = memory_store();
    auto journal = attach_fake(*store);
    const auto single = store->set(c.id, Vector{c.vector}, c.metadata);
    ASSERT_FALSE(single.has_value());
    EXPECT_EQ(single.error().message(), c.message);
    // The valid item stands first, so the batch has to be checked to its end before anything of it
    // is stored.
    const std::vector<BatchItem> items = {{"ok", vec({1, 2}), Json::object()},
                                          {c.id, Vector{c.vector}, c.metadata}};
    const auto batch = store->set_batch(items);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().message(), c.message);
    EXPECT_EQ(store->len(), 0u);
    EXPECT_EQ(store->dimensions(), 0u);
    EXPECT_FALSE(store->has_engine());
    // The journal stays empty, so the refusal comes before the log is touched; a write that fails
    // later leaves a cut there instead.
    EXPECT_TRUE(journal->calls.empty());
  }
}

// Every kind of non-finite value is refused wherever it sits, also in the
// last few values that a vectorised check handles on their own, and the
// extreme finite values are accepted.
TEST(VectorStoreWriteTest, NonFiniteValuesAreFoundAtEveryPosition) {
  // 37 is no multiple of 4, 8 or 16, so blocks of those widths leave a remainder: two blocks of 16
  // cover 32 values and leave 5 to be handled on their own.
  constexpr std::size_t DIM = 37;
  // The last pattern is one above that of infinity, 0x7f800000, which makes it a NaN with the
  // smallest fraction. Its counterpart in the accepted list, 0x7f7fffff, is one below and is the
  // largest finite float, so the two lists meet exactly at the border.
  const std::vector<float> refused = {
      std::numeric_limits<float>::quiet_NaN(),  -std::numeric_limits<float>::quiet_NaN(),
      std::numeric_limits<float>::signaling_NaN(), std::numeric_limits<float>::infinity(),
      -std::numeric_limits<float>::infinity(),  std::bit_cast<float>(0x7f800001u)};
  const std::vector<float> accepted = {std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                                       std::numeric_limits<float>::denorm_min(), -0.0f,
                                       std::bit_cast<float>(0x7f7fffffu)};
  auto store = memory_store();
  for (std::size_t position = 0; position < DIM; ++position) {
    for (const float value : refused) {
      std::vector<float> vector(DIM, 1.0f);
      vector[position] = value;
      const auto single = store->set("bad", Vector{vector}, Json::object());
      // A failure prints the bits of the value, because several of the refused values are NaN and
      // would look alike as floats.
      ASSERT_FALSE(single.has_value()) << position << " " << std::bit_cast<std::uint32_t>(value);
      EXPECT_EQ(single.error().message(), "Vector contains invalid values (NaN or Infinity)");
      const std::vector<BatchItem> items = {{"bad", Vector{vector}, Json::object()}};
      EXPECT_FALSE(store->set_batch(items).has_value()) << position;
    }
    for (const float value : accepted) {
      std::vector<float> vector(DIM, 1.0f);
      vector[position] = value;
      // The accepted values at one position share an id, so the later ones replace the earlier,
      // and each position adds one live record.
      ASSERT_TRUE(store->set(fmt::format("ok{}", position), Vector{vector}, Json::object()).has_value())
          << position << " " << value;
    }
  }
  // One id for each of the 37 positions is left, and the refused writes under their own id have
  // added nothing.
  EXPECT_EQ(store->len(), DIM);
  EXPECT_FALSE(store->get("bad").has_value());
}

// A batch large enough to be checked on the pool reports the error a pass
// in item order meets first, whichever item a worker reached first, and
// writes nothing.
TEST(VectorStoreWriteTest, LargeBatchReportsItsFirstInvalidItem) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string long_id(65537, 'x');
  struct Case {
    std::vector<std::pair<std::size_t, int>> faults;  // item, 0: NaN, 1: over-long id
    std::string message;
  };
  // The faults are listed out of item order on purpose. In the last case item 17 has the NaN while
  // items 2500 and 4000 have long ids, so the NaN text must win; in the second case the id at 3000
  // comes before the NaN at 4000.
  const std::vector<Case> cases = {
      {{{4999, 0}}, "Vector contains invalid values (NaN or Infinity)"},
      {{{3000, 1}, {4000, 0}}, "String ID length 65537 exceeds maximum 65536"},
      {{{4000, 1}, {17, 0}, {2500, 1}}, "Vector contains invalid values (NaN or Infinity)"},
  };
  for (const Case& c : cases) {
    std::vector<BatchItem> items;
    for (int i = 0; i < 5000; ++i) {
      items.push_back({fmt::format("id{}", i), vec({static_cast<float>(i), 1}), Json{{"i", i}}});
    }
    for (const auto& [item, kind] : c.faults) {
      if (kind == 0) items[item].vector = vec({1, nan});
      if (kind == 1) items[item].id = long_id;
    }
    auto store = memory_store();
    // The items are given away here, so the checks below can look only at the store and the error.
    const auto batch = store->set_batch_from_owned(std::move(items));
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().message(), c.message);
    EXPECT_EQ(store->len(), 0u);
    EXPECT_FALSE(store->has_engine());
  }
}

TEST(VectorStoreWriteTest, SingleSetLogsOneEntryAndOneSync) {
  auto store = memory_store();
  auto journal = attach_fake(*store);
  const auto slot = store->set("a", vec({1, 2}), Json{{"k", 1}});
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(*slot, 0u);
  EXPECT_TRUE(store->has_engine());
  // The entry has to be in the log before the sync, or the sync would make nothing durable. A
  // single set needs exactly one of each.
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"insert:a", "sync"}));

  // A replaced id takes a new slot; searches see only the new one.
  const auto again = store->set("a", vec({5, 5}), Json{{"k", 2}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 1u);
  metadata::MetadataFilter old_value = metadata::MetadataFilter::Eq{"k", Json(1)};
  // Replacing the record must also take the old slot out of what the filters count, or the former
  // value would still match.
  EXPECT_EQ(store->count_by_filter(old_value), 0u);
  // The query equals the replaced vector and there is room for ten hits, so an old slot still open
  // to searches would come back first.
  const auto hits = store->search_with_options(vec({1, 2}), 10, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].metadata, (Json{{"k", 2}}));
}

// A write whose append or sync fails leaves no trace: not in memory, not in
// the log (cut back), so no later checkpoint or replay can carry it.
TEST(VectorStoreWriteTest, FailedAppendOrSyncLeavesNoTrace) {
  for (const bool fail_sync : {false, true}) {
    auto store = memory_store();
    auto journal = attach_fake(*store);
    ASSERT_TRUE(store->set("a", vec({1, 2}), Json{{"k", 1}}).has_value());
    // Clearing the calls leaves out the successful first write, so the journal shows what the
    // refused writes do and nothing else.
    journal->calls.clear();
    // Just one fault is active in each pass. An append that fails never reaches the sync, while a
    // failed sync leaves an entry that has to be taken back.
    journal->fail_sync = fail_sync;
    journal->fail_log = !fail_sync;
    const auto overwrite = store->set("a", vec({3, 4}), Json{{"k", 2}});
    ASSERT_FALSE(overwrite.has_value());
    EXPECT_EQ(overwrite.error().message(), fail_sync ? "sync failed" : "append failed");
    const auto fresh = store->set("b", vec({5, 6}), Json::object());
    ASSERT_FALSE(fresh.has_value());
    const auto deleted = store->delete_batch(std::vector<std::string>{"a"});
    ASSERT_FALSE(deleted.has_value());
    // The overwrite, the new id and the delete each end in one cut, and no insert, delete or sync
    // is left in the journal, whichever step failed.
    EXPECT_EQ(journal->calls, (std::vector<std::string>{"cut", "cut", "cut"}));
    EXPECT_EQ(store->get("a"), (std::pair<std::vector<float>, Json>{{1, 2}, Json{{"k", 1}}}));
    EXPECT_FALSE(store->contains("b"));
    EXPECT_EQ(store->len(), 1u);
    // The filter count has to stay with the old value too; a refused overwrite that had already
    // changed it would give 0 here.
    EXPECT_EQ(store->count_by_filter(metadata::MetadataFilter::Eq{"k", Json(1)}), 1u);
    // The next checkpoint carries only the write that was acknowledged.
    journal->fail_sync = journal->fail_log = false;
    ASSERT_TRUE(store->flush().has_value());
    // Slot 0 belongs to the first write. A slot taken by the refused overwrite or by b would
    // appear beside it if failed writes stayed marked as dirty.
    EXPECT_EQ(journal->checkpoint_dirty.back(), (std::vector<std::uint32_t>{0}));
  }
}

// A write's graph work runs while its log entry syncs, and is written only
// once the sync succeeded: during the sync neither reads nor searches find
// the record, and after a failed sync the index grows exactly as one that
// never saw the write.
TEST(VectorStoreWriteTest, NothingOfAWriteIsSeenBeforeItsSyncNorKeptAfterItFails) {
  constexpr std::size_t DIMS = 8;
  // The fixed seed makes the data the same in every run, and both stores read from the same
  // vectors.
  std::mt19937 rng(7);
  std::vector<Vector> data;
  // Of the 300 vectors, 0 to 199 are stored first and 200 to 259 after the failure. Those from 260
  // on serve as queries, and number 299 is also the record whose write fails.
  for (int i = 0; i < 300; ++i) {
    std::vector<float> v(DIMS);
    for (float& x : v) x = std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
    data.push_back(Vector{std::move(v)});
  }
  VectorStoreOptions options;
  options.dimensions = DIMS;
  auto store = memory_store(options);
  // The reference gets the same successful writes in the same order but never sees the failed one,
  // so a later difference between the two stores must come from that write.
  auto reference = memory_store(options);
  auto journal = attach_fake(*store);
  attach_fake(*reference);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(store->set(fmt::format("r{}", i), data[i], Json::object()).has_value());
    ASSERT_TRUE(reference->set(fmt::format("r{}", i), data[i], Json::object()).has_value());
  }

  const Vector& x = data[299];
  int looks = 0;
  // The callback reads and searches the store while set is still in progress, so those reads must
  // not wait for the write to finish. An ASSERT inside it leaves the lambda alone, not the test.
  journal->during_sync = [&] {
    ++looks;
    EXPECT_FALSE(store->contains("x"));
    const auto hits = store->knn_search(x, 10);
    ASSERT_TRUE(hits.has_value());
    for (const SearchResult& hit : *hits) EXPECT_NE(hit.id, "x");
  };
  journal->fail_sync = true;
  const auto failed = store->set("x", x, Json::object());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "sync failed");
  journal->fail_sync = false;
  ASSERT_TRUE(store->set("x", x, Json::object()).has_value());
  // One look belongs to the failed set and one to the successful set. Without this count the
  // checks in the callback would also pass if it had never run.
  EXPECT_EQ(looks, 2);
  // The callback has to go before the next writes: x is stored by now, so its checks would fail
  // during each later sync.
  journal->during_sync = {};
  const auto found = store->knn_search(x, 1);
  ASSERT_TRUE(found.has_value() && !found->empty());
  EXPECT_EQ(found->front().id, "x");

  // The reference takes x at the same place in the order, after r199 and before r200, because the
  // order of insertion shapes the graph.
  ASSERT_TRUE(reference->set("x", x, Json::object()).has_value());
  // Sixty more inserts give a leftover of the failed write the chance to change the links of later
  // nodes, which a comparison made straight away could miss.
  for (int i = 200; i < 260; ++i) {
    ASSERT_TRUE(store->set(fmt::format("r{}", i), data[i], Json::object()).has_value());
    ASSERT_TRUE(reference->set(fmt::format("r{}", i), data[i], Json::object()).has_value());
  }
  for (int q = 260; q < 300; ++q) {
    const auto a = store->knn_search(data[q], 10);
    const auto b = reference->knn_search(data[q], 10);
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_EQ(a->size(), b->size()) << q;
    for (std::size_t k = 0; k < a->size(); ++k) {
      EXPECT_EQ((*a)[k].id, (*b)[k].id) << q << " " << k;
      // The distances are compared bit by bit, without a tolerance, because both stores should
      // have done the same arithmetic on the same vectors.
      EXPECT_EQ(std::bit_cast<std::uint32_t>((*a)[k].distance), std::bit_cast<std::uint32_t>((*b)[k].distance));
    }
  }
}

TEST(VectorStoreWriteTest, CheckpointStartsAtTheThreshold) {
  struct Case {
    std::uint64_t entries_before;
    bool checkpointed;
  };
  // With 9999 entries before it, the write brings the log to 10000 and a checkpoint follows. With
  // 9998 it ends at 9999, one short, and none is made.
  for (const Case c : {Case{9999, true}, Case{9998, false}}) {
    auto store = memory_store();
    auto journal = attach_fake(*store);
    journal->wal_entries = c.entries_before;
    ASSERT_TRUE(store->set("a", vec({1, 2}), Json::object()).has_value());
    const bool any = std::ranges::count(journal->calls, std::string("checkpoint_full")) > 0;
    EXPECT_EQ(any, c.checkpointed) << c.entries_before;
  }
}

TEST(VectorStoreWriteTest, BatchOrdersKnownSlotsFirstAndLogsNothing) {
  auto store = memory_store();
  auto journal = attach_fake(*store);
  ASSERT_TRUE(store->set("a", vec({1, 0}), Json::object()).has_value());
  ASSERT_TRUE(store->set("b", vec({0, 1}), Json::object()).has_value());
  journal->calls.clear();

  const std::vector<BatchItem> items = {{"new1", vec({1, 1}), Json::object()},
                                        {"b", vec({2, 2}), Json::object()},
                                        {"new2", vec({3, 3}), Json::object()},
                                        {"a", vec({4, 4}), Json::object()}};
  const auto slots = store->set_batch(items);
  ASSERT_TRUE(slots.has_value()) << slots.error().message();
  // The slots come back in the order they were assigned, not in the order of the items. The known
  // ids go first, so b gets 2, a gets 3, new1 gets 4 and new2 gets 5. The first number therefore
  // belongs to b, although new1 is the first item.
  EXPECT_EQ(*slots, (std::vector<std::size_t>{2, 3, 4, 5}));
  EXPECT_EQ(store->get("b")->first, (std::vector<float>{2, 2}));
  EXPECT_EQ(store->get("new2")->first, (std::vector<float>{3, 3}));
  // A batch leaves the journal empty, with no entry and no sync, so unlike a single set it is not
  // in the log when the call returns.
  EXPECT_TRUE(journal->calls.empty());
  EXPECT_TRUE(store->set_batch({}).has_value());
  // The ids follow slot order, which confirms the assignment above; the old slots 0 and 1 of a and
  // b no longer count.
  EXPECT_EQ(store->ids(), (std::vector<std::string>{"b", "a", "new1", "new2"}));
}

TEST(VectorStoreWriteTest, BatchNamingOneIdTwiceEndsAtTheLaterSlot) {
  auto store = memory_store();
  const std::vector<BatchItem> items = {{"x", vec({1, 1}), Json{{"n", 1}}},
                                        {"x", vec({2, 2}), Json{{"n", 2}}}};
  const auto slots = store->set_batch(items);
  ASSERT_TRUE(slots.has_value());
  // Both items take a slot, since neither id was known when the batch began. The later one then
  // owns the id, and slot 0 is left without a live record.
  EXPECT_EQ(*slots, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(store->len(), 1u);
  EXPECT_EQ(store->get("x")->second, (Json{{"n", 2}}));
  // The query equals the first of the two vectors and five hits are allowed, so a search that
  // still saw the replaced slot would return x twice.
  const auto hits = store->search_with_options(vec({1, 1}), 5, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "x");
}

// A batch whose vectors move into the records leaves the store exactly as
// the copying batch does: slots, vectors, metadata, search hits and errors,
// with and without an index in place, over ids known and new, named twice.
TEST(VectorStoreWriteTest, BatchFromOwnedItemsMatchesTheCopyingBatch) {
  const auto make_items = [](int round) {
    std::vector<BatchItem> items;
    // The last 50 of the 300 items name id0 to id49 again, so the batch holds 250 distinct ids. In
    // round 0, id49 first gets x = 49 and then x = 299 from item 299, and the second value must
    // stay.
    for (int i = 0; i < 300; ++i) {
      const float x = static_cast<float>(i * (round + 1));
      items.push_back({fmt::format("id{}", i % 250), vec({x, 1.0f - x, 0.5f * x}),
                       Json{{"i", i}, {"round", round}}});
    }
    return items;
  };
  auto copying = memory_store();
  auto moving = memory_store();
  // Round 0 meets an empty store without an index; in the later rounds each id is already known
  // and is replaced.
  for (int round = 0; round < 3; ++round) {
    const std::vector<BatchItem> items = make_items(round);
    const auto copied = copying->set_batch(items);
    // The items are made a second time for this store because the call consumes them; equal rounds
    // give equal items.
    const auto moved = moving->set_batch_from_owned(make_items(round));
    ASSERT_TRUE(copied.has_value() && moved.has_value());
    EXPECT_EQ(*copied, *moved) << round;
    EXPECT_EQ(copying->items(), moving->items()) << round;
    const auto a = copying->search_with_options(vec({3, -2, 1.5f}), 7, std::nullopt, std::nullopt,
                                                std::nullopt);
    const auto b = moving->search_with_options(vec({3, -2, 1.5f}), 7, std::nullopt, std::nullopt,
                                               std::nullopt);
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_EQ(a->size(), b->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      EXPECT_EQ((*a)[i].id, (*b)[i].id);
      EXPECT_EQ((*a)[i].distance, (*b)[i].distance);
    }
  }
  std::vector<BatchItem> bad = make_items(9);
  bad[17].vector = vec({1, 2});
  // The copying call must come first, because the moving one takes the items away. Both have to
  // find the wrong length of item 17, give the same text and leave their records as they were.
  const auto refused_copy = copying->set_batch(bad);
  const auto refused_move = moving->set_batch_from_owned(std::move(bad));
  ASSERT_FALSE(refused_copy.has_value());
  ASSERT_FALSE(refused_move.has_value());
  EXPECT_EQ(refused_copy.error().message(), refused_move.error().message());
  EXPECT_EQ(copying->items(), moving->items());
}

// Batches and checkpoints large enough to hand the heap they freed back to
// the system: the records, the hits and the reopened store are those the
// writes made, whether the items moved in, were copied or replaced earlier
// ones, and through the full and the incremental checkpoint.
TEST(VectorStoreWriteTest, LargeBatchesAndTheirFlushesKeepEveryRecord) {
  constexpr int COUNT = 5000;
  const auto make_items = [](int round) {
    std::vector<BatchItem> items;
    for (int i = 0; i < COUNT; ++i) {
      // The value runs from the round number up to just below the next one, so every round gives
      // an id another vector, and a record left over from an earlier round shows in the
      // comparison.
      const float x = static_cast<float>(i) / COUNT + static_cast<float>(round);
      items.push_back({fmt::format("id{}", i), vec({x, 1.0f - x, 0.25f * x}), Json{{"round", round}}});
    }
    return items;
  };
  TempDir dir;
  auto store = VectorStore::open(dir.path() / "db");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // Round 0 moves new items in, round 1 replaces them by copying, and round 2 replaces them by
  // moving. The flushes in between make the later batches work on records that have already been
  // checkpointed.
  ASSERT_TRUE((*store)->set_batch_from_owned(make_items(0)).has_value());
  ASSERT_TRUE((*store)->flush().has_value());
  const std::vector<BatchItem> replacing = make_items(1);
  ASSERT_TRUE((*store)->set_batch(replacing).has_value());
  ASSERT_TRUE((*store)->flush().has_value());
  ASSERT_TRUE((*store)->set_batch_from_owned(make_items(2)).has_value());

  const auto expected = make_items(2);
  const auto items = (*store)->items();
  ASSERT_EQ(items.size(), expected.size());
  for (const auto& [id, vector, metadata] : items) {
    // The digits after the two letters give the item number, so the comparison does not depend on
    // the order in which the store lists its items.
    const int i = std::stoi(id.substr(2));
    EXPECT_EQ(vector, expected[i].vector.data) << id;
    EXPECT_EQ(metadata, expected[i].metadata) << id;
  }
  // In round 2, item 2500 has x = 2500 / 5000 + 2 = 2.5, and so the vector (2.5, -1.5, 0.625). The
  // query is exactly that vector, and id2500 must be the nearest.
  const auto hits = (*store)->search_with_options(vec({2.5f, -1.5f, 0.625f}), 1, std::nullopt,
                                                  std::nullopt, std::nullopt);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "id2500");

  ASSERT_TRUE((*store)->flush().has_value());
  // The store has to release its lock before the same path is opened again; the items compared
  // below were copied out earlier and outlive it.
  store->reset();
  auto reopened = VectorStore::open(dir.path() / "db");
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  EXPECT_EQ((*reopened)->items(), items);
}

TEST(VectorStoreWriteTest, FirstBatchBuildsTheIndexAndRecordsQuantization) {
  TempDir dir;
  VectorStoreOptions options;
  options.quantization = true;
  auto store = VectorStore::open_with_options(dir.path() / "db", options);
  ASSERT_TRUE(store.has_value());
  std::vector<BatchItem> items;
  for (int i = 0; i < 50; ++i) {
    items.push_back({fmt::format("id{}", i), vec({float(i), 1.0f}), Json::object()});
  }
  ASSERT_TRUE((*store)->set_batch(items).has_value());
  EXPECT_TRUE((*store)->has_engine());
  // The index is built from the batch as a whole, and its 50 vectors are all counted in the
  // mutable segment, with none frozen yet.
  EXPECT_EQ((*store)->info().mutable_segment_vectors, 50u);
}

TEST(VectorStoreWriteTest, DeleteBatchLogsOnceAndSkipsUnknownIds) {
  auto store = memory_store();
  auto journal = attach_fake(*store);
  ASSERT_TRUE(store->set("a", vec({1, 0}), Json{{"k", "v"}}).has_value());
  ASSERT_TRUE(store->set("b", vec({0, 1}), Json::object()).has_value());
  journal->calls.clear();

  const std::vector<std::string> missing = {"zz"};
  // An unknown id is no error: the result is 0, and since nothing was removed, neither an entry
  // nor a sync reaches the log.
  EXPECT_EQ(store->delete_batch(missing).value(), 0u);
  EXPECT_TRUE(journal->calls.empty());

  const std::vector<std::string> twice = {"a", "a", "nope"};
  // The second mention of a finds it already counted and nope is unknown, so the result is 1 and
  // the log names a once.
  EXPECT_EQ(store->delete_batch(twice).value(), 1u);
  EXPECT_EQ(journal->calls, (std::vector<std::string>{"delete:a", "sync"}));
  EXPECT_FALSE(store->get("a").has_value());
  EXPECT_EQ(store->count_by_filter(metadata::MetadataFilter::Eq{"k", Json("v")}), 0u);
  const auto info = store->info();
  EXPECT_EQ(info.vector_count, 1u);
  // The deleted record is counted apart from the live one, so its slot is still known after the
  // delete.
  EXPECT_EQ(info.deleted_count, 1u);
}

TEST(VectorStoreWriteTest, MemoryLimitFreezesNonEmptyMutableSegment) {
  VectorStoreOptions options;
  options.max_memory_bytes = 1;
  auto store = memory_store(options);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->set(fmt::format("id{}", i), vec({float(i), 1}), Json::object()).has_value());
  }
  const StoreInfo info = store->info();
  // One byte is exceeded by the first vector, so each write freezes the segment it went into.
  // Three writes leave three frozen segments and an empty mutable one, which is not frozen in its
  // turn.
  EXPECT_EQ(info.frozen_segment_count, 3u);
  EXPECT_EQ(info.mutable_segment_vectors, 0u);
}

// Reads

TEST(VectorStoreReadTest, GetIdsItemsCountAndInfo) {
  auto store = memory_store();
  ASSERT_TRUE(store->set("a", vec({1, 0}), Json{{"tag", "x"}}).has_value());
  ASSERT_TRUE(store->set("b", vec({0, 1}), Json{{"n", 3}}).has_value());
  ASSERT_TRUE(store->set("c", vec({1, 1}), Json{{"tag", "y"}}).has_value());
  ASSERT_TRUE(store->set("a", vec({2, 0}), Json{{"tag", "x"}}).has_value());
  // Replacing a moved it from slot 0 to slot 3, so in slot order it now comes after b and c.
  EXPECT_EQ(store->ids(), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_FALSE(store->get("zz").has_value());
  EXPECT_EQ(store->get("a")->first, (std::vector<float>{2, 0}));
  EXPECT_EQ(std::get<0>(store->items()[0]), "b");
  EXPECT_TRUE(store->contains("c"));

  using F = metadata::MetadataFilter;
  EXPECT_EQ(store->count_by_filter(F::Eq{"tag", Json("x")}), 1u);  // index path
  // Records without the key satisfy the negated filter: b has no tag at all and counts beside c,
  // whose tag is y.
  EXPECT_EQ(store->count_by_filter(F::Ne{"tag", Json("x")}), 2u);  // per-record path

  const StoreInfo info = store->info();
  EXPECT_EQ(info.vector_count, 3u);
  EXPECT_EQ(info.deleted_count, 1u);
  EXPECT_EQ(info.dimensions, 2u);
  // Three live vectors of two floats at 4 bytes each make 24, so the replaced vector of a is left
  // out of this sum.
  EXPECT_EQ(info.vector_bytes, 24u);
  // The index counts 4 because the replaced vector of a stays in its segment, although the store
  // has 3 live records.
  EXPECT_EQ(info.mutable_segment_vectors, 4u);
  EXPECT_EQ(info.segment_capacity, 100000u);
  EXPECT_FALSE(info.is_persistent);
  EXPECT_EQ(info.wal_entries, 0u);
  EXPECT_EQ(info.total_memory_bytes, info.vector_bytes + info.graph_bytes);
}

TEST(VectorStoreReadTest, StoreWithoutIndexAnswersByExactScanAndRetriesTheBuild) {
  // m = 0 makes every index build fail, after a batch's records are written.
  for (const int count : {100, 101}) {
    VectorStoreOptions options;
    options.m = 0;
    auto store = memory_store(options);
    std::vector<BatchItem> items;
    for (int i = 0; i < count; ++i) {
      items.push_back({fmt::format("id{}", i), vec({float(i), 0}), Json{{"even", i % 2 == 0}}});
    }
    const auto written = store->set_batch(items);
    ASSERT_FALSE(written.has_value());
    EXPECT_TRUE(written.error().message().starts_with("Engine parallel build failed: "));
    // Unlike a batch refused by the checks on its items, this one keeps its records: they were
    // stored before the index build failed, and a caller who sees the error must expect them to be
    // there.
    EXPECT_EQ(store->len(), static_cast<std::size_t>(count));
    EXPECT_FALSE(store->has_engine());
    EXPECT_EQ(store->needs_index_rebuild(), count > 100);
    const auto ready = store->ensure_index_ready();
    // With 100 records this succeeds without an index, as exact scans are enough. With 101 it
    // tries the build again, which m = 0 makes fail once more.
    EXPECT_EQ(ready.has_value(), count <= 100);

    const auto plain = store->search_with_options(vec({10.2f, 0}), 2, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->size(), 2u);
    // The points lie on a line, so the query at 10.2 is 0.2 away from id10, 0.8 from id11 and 1.2
    // from id9. The results must come in that order although no index exists.
    EXPECT_EQ((*plain)[0].id, "id10");
    EXPECT_EQ((*plain)[1].id, "id11");
    const auto odd = store->search_with_options(vec({10.2f, 0}), 1,
                                                metadata::MetadataFilter::Eq{"even", Json(false)},
                                                std::nullopt, std::nullopt);
    ASSERT_TRUE(odd.has_value());
    ASSERT_EQ(odd->size(), 1u);
    // The filter removes id10, the closest record, and of the odd ones id11 at 0.8 is nearer than
    // id9 at 1.2. The filter must therefore act before the limit of one hit is applied.
    EXPECT_EQ((*odd)[0].id, "id11");
  }
}

TEST(VectorStoreReadTest, ScansSkipRecordsOfAnotherLength) {
  // A damaged vectors file can leave a record whose vector is shorter than
  // the dimensions; the kernels must never see it.
  std::vector<std::optional<Record>> slots;
  slots.push_back(Record{"ok", {1, 1, 1}, Json{{"t", "x"}}});
  slots.push_back(Record{"short", {1}, Json{{"t", "x"}}});
  // The third argument sets the dimensions to 3, so slot 1 with its single value is the damaged
  // record. Loading accepts it, and leaving it out is up to the scans.
  const RecordStore records = RecordStore::from_snapshot(std::move(slots), RoaringBitmap{}, 3);
  const std::vector<float> query = {1, 1, 1};
  const Candidates plain = brute_force_search(records, query, 10, Metric::L2);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].first, 0u);
  const metadata::MetadataFilter filter = metadata::MetadataFilter::Eq{"t", Json("x")};
  EXPECT_EQ(brute_force_filtered(records, query, 10, Metric::L2, filter, std::nullopt).size(), 1u);
  // The bitmap names both slots, so even a slot that has been chosen beforehand needs its length
  // checked before a distance is computed.
  EXPECT_EQ(brute_force_filtered(records, query, 10, Metric::L2, filter, RoaringBitmap{0, 1}).size(), 1u);
  EXPECT_TRUE(records.get("short").has_value());  // still readable
}

// Flush

TEST(VectorStoreFlushTest, FirstSetWritesTheKnownLogEntry) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  auto store = VectorStore::open(path);
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->set("a", vec({1.0f, 2.0f}), Json{{"k", 1}}).has_value());
  // The exact size pins the layout of the log on disk: a changed header, field width or encoding
  // of the metadata would move it away from 49 bytes.
  EXPECT_EQ(fs::file_size(vask::VaskFile::compute_wal_path(path)), 49u);
  EXPECT_EQ((*store)->info().wal_entries, 1u);
}

TEST(VectorStoreFlushTest, FlushWritesRecordsAndSegmentGeneration) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  {
    auto store = VectorStore::open(path);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->set("a", vec({1, 2}), Json{{"k", 1}}).has_value());
    std::vector<BatchItem> items = {{"b", vec({3, 4}), Json{{"k", 2}}},
                                    {"c", vec({5, 6}), Json::object()}};
    ASSERT_TRUE((*store)->set_batch(items).has_value());
    // The deleted c came from the same batch as b, so the file has to show that flush writes
    // deletions as well as records.
    const std::vector<std::string> gone = {"c"};
    ASSERT_EQ((*store)->delete_batch(gone).value(), 1u);
    ASSERT_TRUE((*store)->flush().has_value());
    ASSERT_TRUE((*store)->flush().has_value());  // a second flush still writes
  }
  // The scope above has destroyed the store and released its lock, so the file can be read here
  // directly, without the store's own loading.
  auto file = vask::VaskFile::open(path);
  ASSERT_TRUE(file.has_value());
  const vask::VaskSnapshot snapshot = file->load_persisted_snapshot_with_live_slots(std::nullopt);
  ASSERT_EQ(snapshot.id_to_slot.size(), 2u);
  const std::uint32_t a = snapshot.id_to_slot.at("a");
  const std::uint32_t b = snapshot.id_to_slot.at("b");
  ASSERT_TRUE(snapshot.vectors.at(a).has_value());
  EXPECT_EQ(*snapshot.vectors.at(b), (std::vector<float>{3, 4}));
  EXPECT_EQ(snapshot.metadata.at(a), (Json{{"k", 1}}));
  // The flush has put everything into the checkpoint, so there is nothing left in the log to
  // replay.
  EXPECT_EQ(file->wal_len(), 0u);

  std::ifstream manifest(segments_dir_for(path) / "manifest.json");
  const Json parsed = Json::parse(manifest);
  const auto stored = file->get_config("segments_generation");
  ASSERT_TRUE(stored.has_value());
  // The storage file and the segment directory are written separately. The generation kept in both
  // tells whether they belong together, so after a flush the two numbers must agree.
  EXPECT_EQ(*stored, parsed.at("generation").get<std::uint64_t>());
}

// The text is committed before the checkpoint (which empties the log the
// text changes are recovered from); a failed checkpoint then keeps its slots
// dirty, and the next flush writes them without committing the text again.
TEST(VectorStoreFlushTest, FailedCheckpointKeepsSlotsDirtyAfterTheTextCommit) {
  // A text index that stores nothing and counts its commits. The store owns it, so the counter
  // lives in the test and is reached through a pointer; it must outlive the store, which is why it
  // is declared first.
  struct CountingText final : TextIndex {
    int* commits;
    explicit CountingText(int* c) : commits(c) {}
    StoreResult<void> index_document(std::string_view, std::string_view) override { return {}; }
    void delete_document(std::string_view) override {}
    StoreResult<std::vector<text::TextHit>> search(std::string_view, std::uint64_t) const override {
      return std::vector<text::TextHit>{};
    }
    StoreResult<void> commit() override {
      ++*commits;
      return {};
    }
    StoreResult<void> reset_writer() override { return {}; }
    // The stamp follows the counter, so it changes with each commit and with nothing else.
    std::uint64_t commit_stamp() const override { return static_cast<std::uint64_t>(*commits); }
  };
  int commits = 0;
  auto store = memory_store();
  store->set_text_index_for_testing(std::make_unique<CountingText>(&commits));
  auto journal = attach_fake(*store);
  ASSERT_TRUE(store->set_with_text("a", vec({1, 2}), "apple", Json::object()).has_value());
  journal->fail_checkpoint = true;
  // The commit succeeds and the checkpoint after it fails. The flush reports that error, although
  // the text is already committed.
  EXPECT_FALSE(store->flush().has_value());
  EXPECT_EQ(commits, 1);
  journal->fail_checkpoint = false;
  ASSERT_TRUE(store->flush().has_value());
  // No text has changed since the first commit, so the second flush goes straight to the
  // checkpoint and the count stays at 1.
  EXPECT_EQ(commits, 1);
  ASSERT_FALSE(journal->checkpoint_dirty.empty());
  EXPECT_EQ(journal->checkpoint_dirty.back(), (std::vector<std::uint32_t>{0}));
}

TEST(VectorStoreFlushTest, LogCheckpointTakesVectorsOnlyPathOnlyWithVectorsFile) {
  for (const bool has_vec_file : {true, false}) {
    auto store = memory_store();
    auto journal = attach_fake(*store);
    journal->has_vec_file = has_vec_file;
    // With a threshold of 2, the first write leaves the log alone and the second sets off the
    // single checkpoint, which must carry both slots.
    store->set_checkpoint_threshold_for_testing(2);
    ASSERT_TRUE(store->set("a", vec({1, 2}), Json::object()).has_value());
    ASSERT_TRUE(store->set("b", vec({1, 3}), Json::object()).has_value());
    const std::string expected = has_vec_file ? "checkpoint_vectors_only" : "checkpoint_full";
    EXPECT_EQ(std::ranges::count(journal->calls, expected), 1) << has_vec_file;
    ASSERT_EQ(journal->checkpoint_dirty.size(), 1u);
    EXPECT_EQ(journal->checkpoint_dirty[0], (std::vector<std::uint32_t>{0, 1}));
    if (!has_vec_file) {
      // Without the segment step the stored generation must match no set.
      ASSERT_FALSE(journal->configs.empty());
      EXPECT_EQ(journal->configs.back(), (std::pair<std::string, std::uint64_t>{"segments_generation", 0}));
    }
  }
}

TEST(VectorStoreFlushTest, VectorsOnlyRefusalsFallBackOnlyForTheRecordsFileLimit) {
  struct Case {
    std::string error;
    bool falls_back;
  };
  // The two errors differ in what a full flush could do about them. A record too large for the
  // records file can still go through the full path, so the checkpoint is repeated that way; a
  // full disk would stop that path too, so its error is kept for the next write.
  for (const Case& c : {Case{"Records snapshot exceeds the records file limits: an id of 70000 bytes", true},
                        Case{"disk full", false}}) {
    auto store = memory_store();
    auto journal = attach_fake(*store);
    journal->has_vec_file = true;
    journal->vectors_only_error = c.error;
    // A threshold of 1 makes the very first write attempt a checkpoint, so the prepared error is
    // met without further writes.
    store->set_checkpoint_threshold_for_testing(1);
    // The write is durable once logged: a failing checkpoint after it does
    // not fail it. The next write retries the checkpoint first and fails
    // with its error before anything is logged.
    const auto written = store->set("a", vec({1, 2}), Json::object());
    EXPECT_TRUE(written.has_value());
    if (!c.falls_back) {
      const auto refused = store->set("b", vec({3, 4}), Json::object());
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().message(), c.error);
      EXPECT_FALSE(store->contains("b"));
    }
    if (c.falls_back) {
      // The full flush runs with the slots the refused checkpoint put back.
      ASSERT_EQ(std::ranges::count(journal->calls, std::string("checkpoint_incremental")), 1);
      EXPECT_EQ(journal->checkpoint_dirty.back(), (std::vector<std::uint32_t>{0}));
    } else {
      // Once the fault is gone, the flush must still carry slot 0 from the failed checkpoint. The
      // refused write of b never got a slot, so nothing else may appear in the list.
      journal->vectors_only_error.reset();
      journal->calls.clear();
      ASSERT_TRUE(store->flush().has_value());
      EXPECT_EQ(journal->checkpoint_dirty.back(), (std::vector<std::uint32_t>{0}));
    }
  }
}

TEST(VectorStoreFlushTest, VectorsOnlyCheckpointLeavesStorageFileUntouched) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  auto opened = VectorStore::open(path);
  ASSERT_TRUE(opened.has_value());
  VectorStore& store = **opened;
  std::vector<BatchItem> items;
  for (int i = 0; i < 20; ++i) items.push_back({fmt::format("id{}", i), vec({float(i), 1}), Json::object()});
  ASSERT_TRUE(store.set_batch(items).has_value());
  // The first flush creates the vectors file, without which a log checkpoint would take the full
  // path and rewrite the storage file.
  ASSERT_TRUE(store.flush().has_value());
  bool has_vec = false;
  store.with_storage_for_testing([&](vask::StorageBackend& b) { has_vec = b.has_vec_file(); });
  ASSERT_TRUE(has_vec);

  // The time and the size are taken after that flush, so a change found later can come only from
  // the checkpoint below.
  const auto vask_time = fs::last_write_time(vask::VaskFile::compute_vask_path(path));
  const auto vask_size = fs::file_size(vask::VaskFile::compute_vask_path(path));
  // The threshold is 3, so the third set below triggers the checkpoint by itself, with no call to
  // flush.
  store.set_checkpoint_threshold_for_testing(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.set(fmt::format("s{}", i), vec({7, 7}), Json::object()).has_value());
  EXPECT_TRUE(fs::exists(vask::VaskFile::compute_records_path(path)));
  EXPECT_EQ(fs::last_write_time(vask::VaskFile::compute_vask_path(path)), vask_time);
  EXPECT_EQ(fs::file_size(vask::VaskFile::compute_vask_path(path)), vask_size);
  // The empty log proves that a checkpoint did run. Without it, an unchanged storage file could
  // also mean that nothing had happened.
  EXPECT_EQ(store.info().wal_entries, 0u);
}

TEST(VectorStoreFlushTest, NewStoreBesideOlderSegmentSetSavesOnlyItsOwnVectors) {
  TempDir dir;
  const fs::path path = dir.path() / "db";
  {
    auto old_store = VectorStore::open(path);
    ASSERT_TRUE(old_store.has_value());
    std::vector<BatchItem> items;
    for (int i = 0; i < 30; ++i) items.push_back({fmt::format("old{}", i), vec({float(i), 2}), Json::object()});
    ASSERT_TRUE((*old_store)->set_batch(items).has_value());
    ASSERT_TRUE((*old_store)->flush().has_value());
  }
  // Everything but the segment directory is deleted, which leaves an index of 30 vectors beside a
  // database that no longer exists. The store opened next creates a new file at the same path.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path() != segments_dir_for(path)) fs::remove_all(entry.path());
  }
  {
    auto store = VectorStore::open(path);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE((*store)->set("n0", vec({1, 1}), Json::object()).has_value());
    ASSERT_TRUE((*store)->set("n1", vec({2, 2}), Json::object()).has_value());
    // The new slots 0 and 1 also occur in the old segment set. Had the old set been taken over,
    // the same numbers would stand for vectors of other records.
    ASSERT_TRUE((*store)->flush().has_value());
  }
  // The segments are loaded straight from the directory, so the check sees what was saved and not
  // what a store would filter out while opening.
  auto loaded = hnsw::SegmentManager::load_mmap(segments_dir_for(path));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  auto collected = hnsw::SegmentManager::collect_from_segments(loaded->read_view()->frozen());
  ASSERT_TRUE(collected.has_value());
  // Two vectors, and not 32, show that the old set was replaced and not extended.
  EXPECT_EQ(loaded->len(), 2u);
  std::vector<std::uint32_t> slots = collected->slots;
  // Sorting makes the comparison independent of the order in which the segments hand out their
  // slots.
  std::ranges::sort(slots);
  EXPECT_EQ(slots, (std::vector<std::uint32_t>{0, 1}));
}

}  // namespace
}  // namespace quorvex::store
