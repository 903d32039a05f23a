#include "src/vector/store/recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/cpp/vask/vask_test_util.h"

namespace quorvex::store {
namespace {

using vask::VaskFile;
using vask::VaskSnapshot;
using vask::WalEntry;
using vask::WalEntryType;
using vask::testing::Records;
using vask::testing::TempDir;
namespace wal = vask::wal;

// The three recovery steps as the opener runs them.
StoreResult<WalReplayResult> recover_into(VaskFile& file, std::optional<RecoveryContext>& context_out,
                                          std::unique_ptr<RecordStore>& records_out) {
  ASSIGN_OR_RETURN(RecoveryContext context, load_recovery_context(file));
  // A RecordStore cannot move: the prvalue initialises the new object.
  records_out.reset(new RecordStore(build_initial_records(context.snapshot, context.dimensions)));
  auto replay = replay_wal_into_records(*records_out, file, context.slim_wal_epoch, context.slim_snapshot_loaded);
  context_out = std::move(context);
  return replay;
}

class RecoveryTest : public ::testing::Test {
 protected:
  std::filesystem::path db() const { return dir_ / "db"; }
  std::filesystem::path wal_path() const { return VaskFile::compute_wal_path(db()); }

  VaskFile create(std::uint32_t dims = 2) {
    auto file = VaskFile::create(db(), dims);
    EXPECT_TRUE(file.has_value()) << file.error().to_string();
    return std::move(*file);
  }

  VaskFile reopen() {
    auto file = VaskFile::open(db());
    EXPECT_TRUE(file.has_value()) << file.error().to_string();
    return std::move(*file);
  }

  // Opens the files and runs the three recovery steps; fails the test on an
  // error.
  void recover() {
    file_.emplace(reopen());
    auto replay = recover_into(*file_, context_, records_);
    ASSERT_TRUE(replay.has_value()) << replay.error().message();
    replay_ = std::move(*replay);
  }

  void append_raw(WalEntryType type, std::uint64_t timestamp, std::vector<std::uint8_t> payload,
                  std::optional<std::uint32_t> checksum = std::nullopt) {
    WalEntry entry = WalEntry::make(type, std::move(payload));
    entry.header.timestamp = timestamp;
    if (checksum) entry.header.checksum = *checksum;
    append_bytes(entry.header.to_bytes(), entry.data);
  }

  void append_bytes(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
    std::ofstream out(wal_path(), std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
  }

  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& [slot, record] : records_->iter_live()) out.push_back(record.id);
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::optional<VaskFile> file_;
  std::optional<RecoveryContext> context_;
  std::unique_ptr<RecordStore> records_;
  WalReplayResult replay_;
};

#define ASSERT_IO_OK(expr)                                                     \
  do {                                                                         \
    auto&& io_ok_ = (expr);                                                    \
    ASSERT_TRUE(io_ok_.has_value()) << vask::testing::describe(io_ok_.error()); \
  } while (false)

TEST_F(RecoveryTest, FullCheckpointGivesRecordsAndSettings) {
  {
    VaskFile file = create();
    ASSERT_IO_OK(file.set_hnsw_params(24, 200, 64));
    ASSERT_IO_OK(file.set_metric(distance::Metric::Cosine));
    Records records(2);
    records.set("a", {1, 2}, Json{{"k", 1}});
    records.set("b", {3, 4});
    records.set("c", {5, 6}, std::nullopt);
    records.store.delete_id("b");
    ASSERT_IO_OK(file.checkpoint_full(records.source, {}));
  }
  recover();
  const RecoveryContext& context = *context_;
  EXPECT_FALSE(context.slim_snapshot_loaded);
  EXPECT_EQ(context.slim_wal_epoch, 0u);
  EXPECT_TRUE(context.slim_dirty_slots.empty());
  EXPECT_EQ(context.dimensions, 2u);
  EXPECT_EQ(context.hnsw_params.m, 24u);
  EXPECT_EQ(context.hnsw_params.ef_construction, 200u);
  EXPECT_EQ(context.hnsw_params.seed, 42u);
  EXPECT_EQ(context.hnsw_params.max_level, 8);
  EXPECT_FLOAT_EQ(context.hnsw_params.ml, 0.36067376f);
  EXPECT_EQ(context.ef_search, 64u);
  EXPECT_EQ(context.distance_metric, distance::Metric::Cosine);
  EXPECT_FALSE(context.quantization);

  EXPECT_EQ(records_->slot_count(), 3u);
  EXPECT_EQ(records_->len(), 2u);
  EXPECT_EQ(records_->dimensions(), 2u);
  EXPECT_EQ(records_->get("a"), (Record{"a", {1, 2}, Json{{"k", 1u}}}));
  EXPECT_EQ(records_->get("c"), (Record{"c", {5, 6}, std::nullopt}));
  EXPECT_FALSE(records_->get("b").has_value());
  EXPECT_FALSE(records_->is_live(1));
  EXPECT_TRUE(records_->take_dirty_slots().is_empty());
  EXPECT_TRUE(replay_.wal_modified_slots.empty());
  EXPECT_EQ(replay_.applied_record_entries, 0u);
}

// Every shape of record comes back at its own slot after a full checkpoint:
// metadata of every kind or none, ids written again at a new slot, and a
// store whose few live slots are spread over many tombstoned ones (kept by
// slot in a hash table at open rather than in a list).
TEST_F(RecoveryTest, RecordShapesComeBackAtTheirSlots) {
  struct Case {
    std::string name;
    std::function<void(Records&)> fill;
  };
  const std::vector<Case> cases = {
      {"metadata of every kind",
       [](Records& r) {
         r.set("object", {1, 2}, Json{{"k", 1u}, {"s", "x"}});
         r.set("empty object", {3, 4});
         r.set("none", {5, 6}, std::nullopt);
         r.set("nested", {7, 8}, Json{{"a", Json{{"b", Json::array({1u, "c"})}}}});
         r.set("number", {9, 10}, Json(-5));
         r.set("", {11, 12}, Json{{"empty id", true}});
       }},
      {"ids written again and deleted",
       [](Records& r) {
         for (const char* id : {"a", "b", "c", "d"}) r.set(id, {1, 1}, Json{{"v", 1u}});
         r.set("b", {2, 2}, Json{{"v", 2u}});
         r.set("a", {3, 3}, std::nullopt);
         r.store.delete_id("c");
         r.set("e", {4, 4}, Json{{"v", 4u}});
       }},
      {"few live slots among many tombstones",
       [](Records& r) {
         for (int i = 0; i < 3000; ++i) r.set(std::to_string(i), {float(i), 1}, Json{{"i", std::uint64_t(i)}});
         for (int i = 0; i < 3000; ++i) {
           if (i % 500 != 7) r.store.delete_id(std::to_string(i));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    Records model(2);
    {
      VaskFile file = create();
      c.fill(model);
      ASSERT_IO_OK(file.checkpoint_full(model.source, {}));
    }
    recover();
    ASSERT_EQ(records_->slot_count(), model.store.slot_count());
    EXPECT_EQ(records_->len(), model.store.len());
    for (std::uint32_t slot = 0; slot < model.store.slot_count(); ++slot) {
      ASSERT_EQ(records_->is_live(slot), model.store.is_live(slot)) << slot;
      if (model.store.is_live(slot)) {
        EXPECT_EQ(records_->get_by_slot(slot), model.store.get_by_slot(slot)) << slot;
      }
    }
    file_.reset();
  }
}

TEST_F(RecoveryTest, QuantizationOnlyForModeOne) {
  const std::vector<std::pair<std::optional<std::uint64_t>, bool>> cases = {
      {std::nullopt, false}, {0, false}, {1, true}, {2, false}};
  for (const auto& [mode, expected] : cases) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    {
      VaskFile file = create();
      if (mode) ASSERT_IO_OK(file.put_config("quantization", *mode));
      Records records(2);
      records.set("a", {1, 2});
      ASSERT_IO_OK(file.checkpoint_full(records.source, {}));
    }
    auto file = reopen();
    auto context = load_recovery_context(file);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(context->quantization, expected) << (mode ? std::to_string(*mode) : "absent");
  }
}

// A vectors-only checkpoint after a full one: the records file carries the
// new id, the changed metadata and the dirty slots; the storage file does not.
class RecordsFileTest : public RecoveryTest {
 protected:
  void SetUp() override {
    VaskFile file = create();
    Records records(2);
    records.set("a", {1, 2}, Json{{"cat", "x"}});
    records.set("b", {3, 4});
    ASSERT_IO_OK(file.checkpoint_full(records.source, {}));
    static_cast<void>(records.store.take_dirty_slots());
    records.set("late", {7, 8}, Json{{"cat", "y"}});
    ASSERT_TRUE(records.store.update_metadata(0, Json{{"cat", "z"}}).has_value());
    ASSERT_IO_OK(file.checkpoint_vectors_only(records.source, records.store.take_dirty_slots()));
    records_file_ = file.records_path();
    vask_file_ = file.path();
  }

  std::filesystem::path records_file_;
  std::filesystem::path vask_file_;
};

TEST_F(RecordsFileTest, NewerRecordsFileIsTaken) {
  recover();
  EXPECT_TRUE(context_->slim_snapshot_loaded);
  EXPECT_EQ(context_->slim_dirty_slots, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "late"}));
  EXPECT_EQ(records_->get("late"), (Record{"late", {7, 8}, Json{{"cat", "y"}}}));
  EXPECT_EQ(records_->get("a")->metadata, Json({{"cat", "z"}}));
  // The next records file must still carry the slots this one listed.
  EXPECT_EQ(file_->accumulated_dirty(), (RoaringBitmap{0, 2}));
}

// Modification times decide nothing: the records file's generation says it
// is newer, whatever a copy or a clock step did to the times.
TEST_F(RecordsFileTest, ModificationTimesChangeNothing) {
  for (const int seconds : {-100000, 0, 100000}) {
    SCOPED_TRACE(seconds);
    std::filesystem::last_write_time(records_file_,
                                     std::filesystem::last_write_time(vask_file_) + std::chrono::seconds(seconds));
    recover();
    EXPECT_TRUE(context_->slim_snapshot_loaded);
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "late"}));
    EXPECT_EQ(records_->get("a")->metadata, Json({{"cat", "z"}}));
    file_.reset();
  }
}

// A damaged records file fails the open with an error naming it; falling
// back to the older manifest would drop "late" and revert "a" silently.
TEST_F(RecordsFileTest, DamagedRecordsFileIsAnError) {
  const vask::testing::Bytes original = vask::testing::read_file(records_file_);
  struct Case {
    const char* name;
    std::function<void(vask::testing::Bytes&)> damage;
  };
  const std::vector<Case> cases = {
      {"version 1", [](vask::testing::Bytes& bytes) { bytes[4] = 1; }},
      {"cut inside the dirty bitmap", [](vask::testing::Bytes& bytes) { bytes.erase(bytes.end() - 30, bytes.end()); }},
      {"a flipped id byte", [](vask::testing::Bytes& bytes) { bytes[16] ^= 0x20; }},
      {"empty", [](vask::testing::Bytes& bytes) { bytes.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vask::testing::Bytes bytes = original;
    c.damage(bytes);
    vask::testing::write_file(records_file_, bytes);
    file_.emplace(reopen());
    auto context = load_recovery_context(*file_);
    ASSERT_FALSE(context.has_value());
    EXPECT_TRUE(context.error().message().starts_with(records_file_.string() + ": data corruption: "))
        << context.error().message();
    file_.reset();
  }
}

// A version 2 file (no checksum trailer) of the oldest form, ending after
// the dirty bitmap.
TEST_F(RecordsFileTest, RecordsFileEndingAfterDirtyBitmapReadsEpochZero) {
  auto bytes = vask::testing::read_file(records_file_);
  bytes.erase(bytes.end() - 8 - static_cast<std::ptrdiff_t>(vask::RECORDS_TRAILER_SIZE), bytes.end());
  vask::put_le32(bytes.data() + 4, vask::RECORDS_VERSION_UNCHECKED);
  vask::testing::write_file(records_file_, bytes);
  recover();
  EXPECT_TRUE(context_->slim_snapshot_loaded);
  EXPECT_EQ(context_->slim_wal_epoch, 0u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "late"}));
}

// Stale rows of the vectors file (left by a compaction or an unfinished
// checkpoint) are not records: no "__slot_" ids appear.
TEST_F(RecoveryTest, UnnamedVectorsFileRowsAreNotRecords) {
  {
    VaskFile file = create();
    Records records(2);
    const char* const names[] = {"r0", "r1", "r2", "r3", "r4"};
    for (int i = 0; i < 5; ++i) records.set(names[i], {float(i + 1), 1});
    ASSERT_IO_OK(file.checkpoint_full(records.source, {}));
  }
  {
    // Two extra non-zero rows past the last named slot.
    std::ofstream out(VaskFile::compute_vecs_path(db()), std::ios::binary | std::ios::app);
    const float rows[4] = {9, 9, 8, 8};
    out.write(reinterpret_cast<const char*>(rows), sizeof rows);
  }
  recover();
  EXPECT_EQ(records_->slot_count(), 5u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"r0", "r1", "r2", "r3", "r4"}));
}

// The same after a compaction saved by an incremental checkpoint: the rows
// past the renumbered slots still hold the old vectors.
TEST_F(RecoveryTest, CompactedStoreKeepsNoRowsOfRemovedSlots) {
  {
    VaskFile file = create();
    Records records(2);
    const char* const names[] = {"k0", "k1", "k2", "k3", "k4", "k5"};
    for (int i = 0; i < 6; ++i) records.set(names[i], {float(i + 1), 2});
    ASSERT_IO_OK(file.checkpoint_full(records.source, {}));
    static_cast<void>(records.store.take_dirty_slots());
    records.store.delete_id("k0");
    records.store.delete_id("k2");
    static_cast<void>(records.store.compact());
    ASSERT_IO_OK(file.checkpoint_incremental(records.source, records.store.take_dirty_slots(), {}));
  }
  recover();
  EXPECT_EQ(records_->slot_count(), 4u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"k1", "k3", "k4", "k5"}));
  EXPECT_EQ(records_->get("k5")->vector, (std::vector<float>{6, 2}));
}

// A record source of one record whose id names slot 4000000000.
struct ImplausibleSlotSource final : vask::RecordSource {
  std::uint32_t slot_count() const override { return 1; }
  std::uint32_t len() const override { return 1; }
  RoaringBitmap deleted_bitmap() const override { return {}; }
  absl::flat_hash_map<std::string, std::uint32_t> id_to_slot_ref() const override { return {{"x", 4000000000u}}; }
  std::vector<std::pair<std::uint32_t, Json>> iter_metadata() const override { return {}; }
  bool copy_vector(std::uint32_t, std::span<float>) const override { return false; }
};

// A storage file whose manifest names a slot that nothing accounts for fails
// the open with a message instead of sizing the slot list from it.
TEST_F(RecoveryTest, ManifestWithImplausibleSlotFailsTheOpen) {
  {
    VaskFile file = create();
    ASSERT_IO_OK(file.checkpoint_full(ImplausibleSlotSource{}, {}));
  }
  VaskFile file = reopen();
  auto context = load_recovery_context(file);
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().message(),
            "Failed to recover records: the storage file names slot 4000000000 but accounts for only 2 slots");
}

// A records file that names a slot far beyond what it accounts for would
// size the slot list from a stray number; it is damaged, and the open fails
// naming it rather than falling back to the older manifest.
TEST_F(RecoveryTest, RecordsFileWithImplausibleSlotFailsTheOpen) {
  {
    VaskFile file = create();
    Records records(2);
    records.set("a", {1, 2});
    ASSERT_IO_OK(file.checkpoint_full(records.source, {}));
    ASSERT_IO_OK(file.write_records_snapshot(file.records_path(), ImplausibleSlotSource{}, {}, file.wal_truncation_epoch()));
  }
  VaskFile file = reopen();
  auto context = load_recovery_context(file);
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().message(),
            file.records_path().string() + ": data corruption: names slot 4000000000 but accounts for only 2 slots");
}

TEST(BuildInitialRecords, SlotContents) {
  VaskSnapshot snapshot;
  snapshot.dimensions = 2;
  snapshot.vectors.resize(16);
  snapshot.vectors[0] = std::vector<float>{1, 1};
  snapshot.vectors[3] = std::vector<float>{3, 3};   // deleted
  snapshot.vectors[12] = std::vector<float>{12, 12}; // no id
  snapshot.vectors[15] = std::vector<float>{15, 15}; // beyond every named slot
  snapshot.id_to_slot = {{"a", 0}, {"far", 13}};
  snapshot.deleted = {3};
  snapshot.metadata = {{0, Json{{"m", 0u}}}, {12, Json{{"m", 12u}}}};

  const RecordStore records = build_initial_records(snapshot, 2);
  EXPECT_EQ(records.slot_count(), 14u);
  EXPECT_EQ(records.len(), 3u);
  EXPECT_EQ(records.get_by_slot(0), (Record{"a", {1, 1}, Json{{"m", 0u}}}));
  EXPECT_FALSE(records.is_live(3));
  EXPECT_EQ(records.get_by_slot(12), (Record{"__slot_12", {12, 12}, Json{{"m", 12u}}}));
  EXPECT_EQ(records.get("far"), (Record{"far", {}, std::nullopt}));
  EXPECT_FALSE(records.get_by_slot(1).has_value());
  EXPECT_EQ(snapshot.id_to_slot.size(), 2u);  // not consumed
  // The vectors and metadata moved into the records instead of being copied.
  EXPECT_TRUE(snapshot.vectors.empty());
  EXPECT_TRUE(snapshot.metadata.empty());
}

TEST_F(RecoveryTest, ReplayAppliesLoggedWritesAfterCheckpoint) {
  {
    VaskFile file = create();
    Records records(2);
    records.set("a", {1, 2});
    records.set("b", {3, 4});
    ASSERT_IO_OK(file.checkpoint_full(records.source, {}));
    ASSERT_IO_OK(file.log_insert("a", std::vector<float>{5, 5}, Json{{"v", 2}}));
    ASSERT_IO_OK(file.log_insert("c", std::vector<float>{6, 6}, Json()));
    ASSERT_IO_OK(file.log_delete("b"));
    ASSERT_IO_OK(file.log_delete("nobody"));
    ASSERT_IO_OK(file.log_insert("a", std::vector<float>{7, 7}, Json()));
    ASSERT_IO_OK(file.sync());
  }
  recover();
  EXPECT_EQ(replay_.wal_modified_slots, (std::vector<std::uint32_t>{2, 3, 4}));
  EXPECT_EQ(replay_.slot_moves, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 2}, {2, 4}}));
  EXPECT_EQ(replay_.deleted_slots, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(replay_.applied_record_entries, 5u);
  EXPECT_FALSE(replay_.wal_edge_store.has_value());
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(records_->get("a"), (Record{"a", {7, 7}, Json()}));
  EXPECT_EQ(records_->get_slot("c"), 3u);
  EXPECT_EQ(records_->take_dirty_slots(), (RoaringBitmap{0, 1, 2, 3, 4}));
}

TEST_F(RecoveryTest, ReplayFoldsEdgeEntriesInLogOrder) {
  {
    VaskFile file = create();
    const std::vector<std::uint8_t> meta = {'{', '"', 'w', '"', ':', '1', '}'};
    ASSERT_IO_OK(file.log_delete_edge("x", "y", "knows"));  // before any insert
    ASSERT_IO_OK(file.log_insert_edge("a", "b", "knows", 1.0f, meta));
    ASSERT_IO_OK(file.log_insert_edge("a", "c", "knows", 1.0f, std::nullopt));
    ASSERT_IO_OK(file.log_delete_edge("a", "c", "knows"));
    ASSERT_IO_OK(file.log_insert_edge("b", "a", "likes", 0.5f, std::nullopt));
    ASSERT_IO_OK(file.log_delete_edge("b", "a", "likes"));
    ASSERT_IO_OK(file.log_insert_edge("b", "a", "likes", 0.25f, std::nullopt));
    ASSERT_IO_OK(file.log_insert_edge("a", "b", "knows", 2.0f, std::nullopt));
    ASSERT_IO_OK(file.sync());
  }
  recover();
  ASSERT_TRUE(replay_.wal_edge_store.has_value());
  EXPECT_EQ(*replay_.wal_edge_store, (std::vector<ReplayedEdge>{{"a", "b", "knows", 2.0f, std::nullopt},
                                                                {"b", "a", "likes", 0.25f, std::nullopt}}));
  EXPECT_EQ(replay_.wal_edge_deletes,
            (std::vector<EdgeKey>{{"x", "y", "knows"}, {"a", "c", "knows"}, {"b", "a", "likes"}}));
  EXPECT_EQ(replay_.applied_record_entries, 0u);
}

TEST_F(RecoveryTest, EdgeDeletesAloneCreateNoEdgeStore) {
  {
    VaskFile file = create();
    ASSERT_IO_OK(file.log_delete_edge("x", "y", "t"));
    ASSERT_IO_OK(file.sync());
  }
  recover();
  EXPECT_FALSE(replay_.wal_edge_store.has_value());
  EXPECT_EQ(replay_.wal_edge_deletes, (std::vector<EdgeKey>{{"x", "y", "t"}}));
}

// A crash after the records file was renamed into place but before the log
// was truncated: the records file already holds every logged write, so
// replaying them again would give the ids second slots.
TEST_F(RecoveryTest, RecordsFileAtLogEpochSkipsReplay) {
  {
    VaskFile file = create();
    Records records(2);
    records.set("a", {1, 2});
    ASSERT_IO_OK(file.checkpoint_full(records.source, {}));
    records.set("b", {3, 4});
    ASSERT_IO_OK(file.log_insert("b", std::vector<float>{3, 4}, Json()));
    ASSERT_IO_OK(file.sync());
    const RoaringBitmap dirty = records.store.take_dirty_slots();
    ASSERT_IO_OK(file.write_records_snapshot(file.records_path(), records.source, dirty, file.wal_truncation_epoch()));
  }
  recover();
  EXPECT_TRUE(context_->slim_snapshot_loaded);
  EXPECT_EQ(context_->slim_wal_epoch, file_->wal_truncation_epoch());
  EXPECT_TRUE(replay_.wal_modified_slots.empty());
  EXPECT_EQ(records_->slot_count(), 2u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b"}));
}

// After a vectors-only checkpoint the log is truncated to the next epoch;
// what is logged afterwards is replayed on top of the records file.
TEST_F(RecoveryTest, RecordsFileBelowLogEpochReplaysNewerEntries) {
  {
    VaskFile file = create();
    Records records(2);
    records.set("a", {1, 2});
    ASSERT_IO_OK(file.checkpoint_full(records.source, {}));
    records.set("b", {3, 4});
    ASSERT_IO_OK(file.checkpoint_vectors_only(records.source, records.store.take_dirty_slots()));
    ASSERT_IO_OK(file.log_insert("c", std::vector<float>{5, 6}, Json()));
    ASSERT_IO_OK(file.sync());
  }
  recover();
  EXPECT_TRUE(context_->slim_snapshot_loaded);
  EXPECT_LT(context_->slim_wal_epoch, file_->wal_truncation_epoch());
  EXPECT_EQ(replay_.wal_modified_slots, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
}

// The manifest was committed but the log truncation failed: entries up to
// the manifest's maximum timestamp are already in it, later ones are not.
TEST_F(RecoveryTest, ManifestCutoffDropsCoveredEntriesAtSameEpoch) {
  std::uint64_t next_ts = 0;
  {
    VaskFile file = create();
    Records records(2);
    records.set("x", {1, 1});
    records.set("y", {2, 2});
    ASSERT_IO_OK(file.log_insert("x", std::vector<float>{1, 1}, Json()));
    ASSERT_IO_OK(file.log_insert("y", std::vector<float>{2, 2}, Json()));
    ASSERT_IO_OK(file.sync());
    {
      vask::testing::FaultScope fault(vask::testing::fail_nth(vask::SysOp::Truncate, ".wal", 1));
      EXPECT_FALSE(file.checkpoint_full(records.source, {}).has_value());
    }
    ASSERT_TRUE(file.manifest_wal_replay_cutoff().has_value());
    ASSERT_EQ(file.manifest_wal_replay_cutoff()->first, file.wal_truncation_epoch());
    next_ts = file.wal().next_timestamp();
  }
  append_raw(WalEntryType::InsertNode, next_ts, wal::insert_payload("z", std::vector<float>{3, 3}, ""));
  recover();
  EXPECT_EQ(replay_.wal_modified_slots, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(ids(), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(records_->slot_count(), 3u);
}

TEST_F(RecoveryTest, ReplaySkipsDamagedEntriesAndKeepsTheRest) {
  { VaskFile file = create(); }
  std::vector<std::uint8_t> bad_string = wal::insert_payload("q", std::vector<float>{1, 1}, "");
  bad_string[0] = 0xFF;  // id length far beyond 65536
  bad_string[1] = 0xFF;
  bad_string[2] = 0xFF;
  append_raw(WalEntryType::InsertNode, 1, wal::insert_payload("a", std::vector<float>{1, 1}, ""));
  append_raw(WalEntryType::InsertNode, 2, wal::insert_payload("crc", std::vector<float>{2, 2}, ""), 12345);
  append_raw(static_cast<WalEntryType>(7), 3, std::vector<std::uint8_t>(12, 0xAB));
  append_raw(WalEntryType::InsertNode, 4, bad_string);
  append_raw(WalEntryType::InsertNode, 5, wal::insert_payload("b", std::vector<float>{2, 2}, "{not json"));
  append_raw(WalEntryType::InsertNode, 6, wal::insert_payload("c", std::vector<float>{3, 3}, "{\"n\":-1}"));
  // A torn last entry: a header promising 100 payload bytes and 10 of them.
  WalEntry torn = WalEntry::make(WalEntryType::InsertNode, std::vector<std::uint8_t>(100, 1));
  torn.header.timestamp = 7;
  append_bytes(torn.header.to_bytes(), std::span(torn.data).first(10));
  recover();
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(records_->get("b"), (Record{"b", {2, 2}, std::nullopt}));
  EXPECT_EQ(records_->get("c")->metadata, Json({{"n", -1}}));
  EXPECT_EQ(replay_.wal_modified_slots, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(records_->dimensions(), 2u);
}

TEST_F(RecoveryTest, ReplayedDimensionMismatchFailsTheOpen) {
  {
    VaskFile file = create();
    Records records(2);
    records.set("a", {1, 2});
    ASSERT_IO_OK(file.checkpoint_full(records.source, {}));
    ASSERT_IO_OK(file.log_insert("b", std::vector<float>{1, 2, 3}, Json()));
    ASSERT_IO_OK(file.sync());
  }
  VaskFile file = reopen();
  std::optional<RecoveryContext> context;
  std::unique_ptr<RecordStore> records;
  auto replay = recover_into(file, context, records);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error().message(), "Vector dimension mismatch: expected 2, got 3");
}

// A storage file created anew beside an old log has no cutoff: the old
// entries are replayed into the new store, fixing its dimensions.
TEST_F(RecoveryTest, NewStorageFileBesideOldLogReplaysIt) {
  {
    VaskFile file = create(0);
    ASSERT_IO_OK(file.log_insert("a", std::vector<float>{1, 2, 3}, Json()));
    ASSERT_IO_OK(file.sync());
  }
  std::filesystem::remove(VaskFile::compute_vask_path(db()));
  { VaskFile file = create(0); }
  recover();
  EXPECT_EQ(ids(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(records_->dimensions(), 3u);
}

}  // namespace
}  // namespace quorvex::store
