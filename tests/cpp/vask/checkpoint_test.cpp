/*
 * Checks what the checkpoints of a vector store leave on disk and what its loaders accept back.
 * Changes go into a Records helper, whose dirty slots and source are handed to a VaskFile
 * checkpoint, and the result is read as raw bytes or loaded again. A full checkpoint rewrites the
 * vectors file, an incremental one patches dirty rows, and a vectors-only one patches rows, writes
 * a records file and empties the log. After that last kind the storage file and the records file
 * hold different snapshots, so several tests pin how the newer one is chosen. The rest feed
 * damaged files to the loaders and expect an error instead of partial data.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <bit>

#include <fmt/format.h>

#include "tests/cpp/vask/vask_test_util.h"

namespace quorvex::vask {
namespace {

using testing::Bytes;
using testing::Records;
using testing::TempDir;

// Rows sit back to back with no file header, so a slot's place follows from its number alone: slot
// 2 with d = 2 starts at float 4, which is byte 16. The bits are reinterpreted, not converted, so
// the comparison with the expected floats is exact.
std::vector<float> row_of(const Bytes& file, std::size_t slot, std::size_t d) {
  std::vector<float> out(d);
  for (std::size_t i = 0; i < d; ++i) out[i] = std::bit_cast<float>(testing::le32(file, (slot * d + i) * 4));
  return out;
}

// The expected bitmap is filled in index order while the hash map yields its values in no fixed
// order, so the result must not depend on the order in which slots arrive.
TEST(SlotsNamedBy, HoldsEverySlotOfTheMapWhateverItsSizeAndSpread) {
  struct Case {
    const char* name;
    std::size_t count;
    std::uint32_t (*slot_of)(std::size_t);
  };
  // The spreads differ on purpose. The third case puts 5,000 slots at 12,582,912 and up, all
  // sharing the same upper 16 bits. The last multiplies by an odd constant and keeps the low 32
  // bits, which maps distinct indexes to distinct slots, so 20,000 ids still give 20,000 slots.
  const Case cases[] = {
      {"few", 10, [](std::size_t i) { return static_cast<std::uint32_t>(i * 7); }},
      {"dense", 20'000, [](std::size_t i) { return static_cast<std::uint32_t>(i); }},
      {"one high digit", 5'000, [](std::size_t i) { return static_cast<std::uint32_t>((3u << 22) + i); }},
      {"spread over 32 bits", 20'000,
       [](std::size_t i) { return static_cast<std::uint32_t>(i * 2'654'435'761u); }},
  };
  for (const Case& c : cases) {
    absl::flat_hash_map<std::string, std::uint32_t> ids;
    RoaringBitmap expected;
    for (std::size_t i = 0; i < c.count; ++i) {
      ids.emplace(fmt::format("id{}", i), c.slot_of(i));
      expected.add(c.slot_of(i));
    }
    EXPECT_EQ(slots_named_by(ids), expected) << c.name;
  }
}

// A deleted slot keeps its place in the vectors file as zeros. Leaving it out would shift later
// rows and break the addressing by slot number.
TEST(CheckpointFull, VectorsFileRows) {
  TempDir dir;
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  Records records(0);
  records.set("a", {1, 2});
  records.set("b", {3, 4});
  records.set("c", {5, 6});
  records.store.delete_id("b");
  ASSERT_OK(vf->checkpoint_full(records.source, {}));
  EXPECT_TRUE(vf->has_vec_file());
  const Bytes vecs = testing::read_file(dir / "db.vecs");
  // Three slots of two 4-byte floats make 24 bytes; the deleted "b" is slot 1, bytes 8 to 15, and
  // "c" stays at byte 16.
  ASSERT_EQ(vecs.size(), 24u);
  EXPECT_TRUE(std::all_of(vecs.begin() + 8, vecs.begin() + 16, [](auto b) { return b == 0; }));
  EXPECT_EQ(row_of(vecs, 2, 2), (std::vector<float>{5, 6}));
  EXPECT_EQ(vf->manifest().config.at("vec_file"), 1u);
  // The install number goes up with each full checkpoint, 1 here and 2 after the second one below,
  // and it also forms part of the temporary file name.
  EXPECT_EQ(vf->manifest().config.at("vec_file_install"), 1u);
  // Nothing left under the temporary name.
  EXPECT_FALSE(std::filesystem::exists(dir / "db.vecs.1.new"));

  // A vector of another length gets a zero row.
  Records odd(0);
  // Three components in a file of dimension 2. The checkpoint succeeds all the same, and the slot
  // still takes exactly one row.
  odd.set("x", {1, 2, 3});
  ASSERT_OK(vf->checkpoint_full(odd.source, {}));
  const Bytes zero = testing::read_file(dir / "db.vecs");
  // One slot of 8 bytes: the full checkpoint replaces the file, so nothing of the earlier 24 bytes
  // remains.
  ASSERT_EQ(zero.size(), 8u);
  EXPECT_EQ(row_of(zero, 0, 2), (std::vector<float>{0, 0}));
  EXPECT_EQ(vf->manifest().config.at("vec_file_install"), 2u);
}

// An incremental checkpoint writes new rows into the existing file and extends it where slots lie
// past its end. Here the file grows from one row to three, 8 to 24 bytes.
TEST(CheckpointIncremental, PatchesAndGrows) {
  TempDir dir;
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  Records records(2);
  records.set("a", {1, 2});
  ASSERT_OK(vf->checkpoint_full(records.source, {}));
  (void)records.store.take_dirty_slots();
  records.set("b", {3, 4});
  // Setting an existing id does not reuse its slot: "a" moves from slot 0 to slot 2, behind "b" in
  // slot 1.
  records.set("a", {7, 8});  // tombstones slot 0
  auto dirty = records.store.take_dirty_slots();
  ASSERT_OK(vf->checkpoint_incremental(records.source, dirty, {}));
  const Bytes vecs = testing::read_file(dir / "db.vecs");
  ASSERT_EQ(vecs.size(), 24u);
  // The tombstoned row keeps what the committed manifest could still read.
  EXPECT_EQ(row_of(vecs, 0, 2), (std::vector<float>{1, 2}));
  EXPECT_EQ(row_of(vecs, 1, 2), (std::vector<float>{3, 4}));
  EXPECT_EQ(row_of(vecs, 2, 2), (std::vector<float>{7, 8}));

  // Assigning an error destroys the VaskFile held in the result, so the reopen below works from
  // what is on disk and not beside a store that is still open.
  vf = make_error(IoError::unexpected_eof());
  auto reopened = VaskFile::open(dir / "db");
  ASSERT_OK(reopened);
  const VaskSnapshot snap = reopened->load_persisted_snapshot_with_live_slots(std::nullopt);
  ASSERT_EQ(snap.vectors.size(), 3u);
  // The bytes of slot 0 still hold {1, 2}, as checked above; the row comes back absent because the
  // slot is tombstoned, not because its data is gone.
  EXPECT_FALSE(snap.vectors[0].has_value());
  EXPECT_EQ(snap.vectors[1], (std::vector<float>{3, 4}));
  EXPECT_EQ(snap.vectors[2], (std::vector<float>{7, 8}));
  EXPECT_EQ(snap.deleted, (std::vector<std::uint32_t>{0}));
}

// With 20 rows a quarter is 5. Five dirty rows are synced one at a time, giving 5 calls, while six
// pass the limit and are covered by a single call.
TEST(CheckpointIncremental, SyncsRowByRowUpToAQuarterDirty) {
  for (const auto& [dirty_count, expected_msyncs] : std::vector<std::pair<int, int>>{{5, 5}, {6, 1}}) {
    TempDir dir;
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    Records records(2);
    for (int i = 0; i < 20; ++i) records.set(fmt::format("r{}", i), {float(i), 0});
    ASSERT_OK(vf->checkpoint_full(records.source, {}));
    RoaringBitmap dirty;
    // Multiples of 3 keep the dirty rows apart, so no two are neighbours, and the largest, 15, is
    // still within the 20 rows.
    for (int i = 0; i < dirty_count; ++i) dirty.add(static_cast<std::uint32_t>(i * 3));
    int msyncs = 0;
    {
      // The hook is installed after the full checkpoint so that only the syncs of the incremental
      // one are counted. It returns 0 for each call because the test counts and injects no
      // failure.
      testing::FaultScope count([&](SysOp op, const std::string&) {
        if (op == SysOp::MSync) ++msyncs;
        return 0;
      });
      ASSERT_OK(vf->checkpoint_incremental(records.source, dirty, {}));
    }
    EXPECT_EQ(msyncs, expected_msyncs) << dirty_count;
  }
}

TEST(CheckpointIncremental, NoSlotsEmptiesTheVectorsFile) {
  TempDir dir;
  {
    // The inner block closes the store before the path is opened again, so the last check sees the
    // state read back from disk.
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    Records records(2);
    records.set("a", {1, 2});
    ASSERT_OK(vf->checkpoint_full(records.source, {}));
    Records none(2);
    // A source without slots leaves the vectors file in place with length 0, and the store then
    // reports that it has none. The reopen below must reach the same answer from the empty file.
    ASSERT_OK(vf->checkpoint_incremental(none.source, {}, {}));
    EXPECT_FALSE(vf->has_vec_file());
    EXPECT_EQ(std::filesystem::file_size(dir / "db.vecs"), 0u);
  }
  auto vf = VaskFile::open(dir / "db");
  ASSERT_OK(vf);
  EXPECT_FALSE(vf->has_vec_file());
  // A store never checkpointed in full has no vectors file to patch.
  TempDir other;
  auto fresh = VaskFile::create(other / "db", 2);
  ASSERT_OK(fresh);
  Records records(2);
  records.set("a", {1, 2});
  // Creating a store does not make a vectors file usable for patching. The incremental checkpoint
  // reports this as an error and does not fall back to a full one.
  auto r = fresh->checkpoint_incremental(records.source, RoaringBitmap{0}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, ".vecs file not open");
}

// Follows one vectors-only checkpoint through its whole life: the records file appears, the log is
// emptied, a reopen prefers the records file, and a manifest write makes it obsolete.
TEST(CheckpointVectorsOnly, WritesRecordsFileAndEmptiesTheLog) {
  TempDir dir;
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  Records records(2);
  records.set("a", {1, 2}, Json{{"k", 1}});
  ASSERT_OK(vf->checkpoint_full(records.source, {}));
  (void)records.store.take_dirty_slots();

  ASSERT_OK(vf->log_insert("b", std::vector<float>{3, 4}, Json{{"k", 2}}));
  // An empty dirty set does nothing at all.
  ASSERT_OK(vf->checkpoint_vectors_only(records.source, {}));
  // The logged insert must survive the call with an empty dirty set. Emptying the log here would
  // lose "b", since no file written so far holds it.
  EXPECT_EQ(vf->wal_len(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir / "db.records"));

  // Logging and the in-memory records are separate here, so the insert of "b" is repeated in the
  // records before the checkpoint reads them.
  records.set("b", {3, 4}, Json{{"k", 2}});
  records.store.delete_id("a");
  auto dirty = records.store.take_dirty_slots();
  // Read before the checkpoint, because emptying the log raises the epoch and the checks below
  // need both values.
  const auto epoch = vf->wal_truncation_epoch();
  ASSERT_OK(vf->checkpoint_vectors_only(records.source, dirty));
  EXPECT_EQ(vf->wal_len(), 0u);
  EXPECT_EQ(vf->wal_truncation_epoch(), epoch + 1);
  // The storage file has not taken in these slots yet, so they stay accumulated until a manifest
  // is written.
  EXPECT_EQ(vf->accumulated_dirty(), dirty);
  ASSERT_OK(vf->log_insert("c", std::vector<float>{5, 6}, Json::object()));

  vf = make_error(IoError::unexpected_eof());
  auto reopened = VaskFile::open(dir / "db");
  ASSERT_OK(reopened);
  EXPECT_TRUE(reopened->records_newer_than_vask());
  auto slim = reopened->load_records_snapshot();
  ASSERT_OK(slim);
  ASSERT_TRUE(slim->has_value());
  const SlimRecordsSnapshot& s = **slim;
  // The records file stores the epoch from before the log was emptied, while the log itself has
  // moved on by one. The two values therefore differ by exactly one after a completed checkpoint.
  EXPECT_EQ(s.wal_truncation_epoch, epoch);
  EXPECT_EQ(reopened->wal_truncation_epoch(), epoch + 1);
  EXPECT_EQ(s.id_to_slot.size(), 1u);
  EXPECT_EQ(s.id_to_slot.at("b"), 1u);
  EXPECT_EQ(s.deleted, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(s.metadata.size(), 2u);  // tombstoned slots keep theirs
  EXPECT_EQ(s.dirty_since_flush, dirty);
  // The row of the new slot is readable when the caller names it live.
  RoaringBitmap live;
  for (const auto& [id, slot] : s.id_to_slot) live.add(slot);
  // The manifest still dates from the full checkpoint and knows only slot 0. Without the live set
  // from the records file, the row of "b" in slot 1 would come back absent.
  const auto snap = reopened->load_persisted_snapshot_with_live_slots(live);
  ASSERT_GE(snap.vectors.size(), 2u);
  EXPECT_EQ(snap.vectors[1], (std::vector<float>{3, 4}));
  // The log entry written after the checkpoint is pending.
  auto pending = reopened->pending_wal_entries();
  ASSERT_OK(pending);
  EXPECT_EQ(pending->size(), 1u);

  // A committed rewrite makes the records file obsolete and removes it.
  reopened->seed_accumulated_dirty(s.dirty_since_flush);
  EXPECT_EQ(reopened->accumulated_dirty(), dirty);
  // Writing the manifest brings the storage file up to date, so the records file is removed and
  // the accumulated dirty slots are cleared together.
  ASSERT_OK(reopened->write_vask_manifest(records.source, {}));
  EXPECT_FALSE(std::filesystem::exists(dir / "db.records"));
  EXPECT_FALSE(reopened->records_newer_than_vask());
  EXPECT_TRUE(reopened->accumulated_dirty().is_empty());
}

// A records file as files written before checkpoint generations were: the
// version 3 trailer removed and version 2 in the header.
void make_unchecked(const std::filesystem::path& path) {
  Bytes bytes = testing::read_file(path);
  // A fatal assertion in a helper returns only from the helper; the calling test carries on with
  // the file unchanged.
  ASSERT_GE(bytes.size(), 32u);
  bytes.erase(bytes.end() - static_cast<std::ptrdiff_t>(RECORDS_TRAILER_SIZE), bytes.end());
  // The version number follows the 4-byte magic, hence offset 4.
  put_le32(bytes.data() + 4, RECORDS_VERSION_UNCHECKED);
  testing::write_file(path, bytes);
}

void set_mtime(const std::filesystem::path& path, const timespec& when) {
  // utimensat takes the access time and the modification time, in that order; both get the same
  // value. Its nanosecond fields allow an exact tie with a time read by stat.
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Files without generations keep the old rule: modification times, with the
// epoch deciding within one tick of the clock.
TEST(CheckpointVectorsOnly, UncheckedRecordsFileOlderThanTheManifestEpochIsNotNewer) {
  TempDir dir;
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  Records records(2);
  records.set("a", {1, 2});
  ASSERT_OK(vf->checkpoint_full(records.source, {}));
  // A records file from an older epoch, with a modification time equal to the
  // storage file's (one tick of a coarse clock).
  PreparedRecords old;
  old.epoch = 0;
  old.deleted = RoaringBitmap().to_portable_bytes();
  old.dirty = old.deleted;
  ASSERT_OK(write_records_file(dir / "db.records", old));
  make_unchecked(dir / "db.records");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "db.vask").c_str(), &st), 0);
  // Copying the storage file's time forces a tie, which leaves the decision to the epoch.
  set_mtime(dir / "db.records", st.st_mtim);
  EXPECT_EQ(vf->get_config("manifest_wal_epoch"), 0u);
  EXPECT_TRUE(vf->records_newer_than_vask());  // epoch 0 >= 0: equal times count as newer
  ASSERT_OK(vf->write_vask_manifest(records.source, {}));
  // The manifest write raises the manifest's epoch to 1 and removes the records file, so the old
  // one is written again. With equal times, its epoch 0 is now below 1 and it no longer counts as
  // newer.
  ASSERT_OK(write_records_file(dir / "db.records", old));
  make_unchecked(dir / "db.records");
  ASSERT_EQ(::stat((dir / "db.vask").c_str(), &st), 0);
  set_mtime(dir / "db.records", st.st_mtim);
  EXPECT_EQ(vf->get_config("manifest_wal_epoch"), 1u);
  EXPECT_FALSE(vf->records_newer_than_vask());
}

// Which snapshot is newer follows the generations the files record; times
// set back, set forward or equal change nothing.
TEST(CheckpointVectorsOnly, GenerationsDecideNotModificationTimes) {
  TempDir dir;
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  Records records(2);
  records.set("a", {1, 2});
  ASSERT_OK(vf->checkpoint_full(records.source, {}));
  records.set("b", {3, 4});
  ASSERT_OK(vf->checkpoint_vectors_only(records.source, records.store.take_dirty_slots()));
  const auto loaded = vf->load_records_snapshot();
  ASSERT_OK(loaded);
  ASSERT_TRUE(loaded->has_value());
  // The full checkpoint took generation 1 and the vectors-only one took 2. The manifest stays at
  // 1, so 2 against 1 makes the records file newer.
  EXPECT_EQ((*loaded)->generation, std::optional<std::uint64_t>(2));
  EXPECT_EQ(vf->get_config("checkpoint_generation"), 1u);
  const timespec past{1000, 0};
  const timespec future{4000000000, 0};
  // The first and third pairs would mislead or tie a comparison of times; the second agrees with
  // the generations. The answer has to be the same for all three.
  for (const auto& [records_time, vask_time] :
       std::vector<std::pair<timespec, timespec>>{{past, future}, {future, past}, {past, past}}) {
    set_mtime(dir / "db.records", records_time);
    set_mtime(dir / "db.vask", vask_time);
    EXPECT_TRUE(vf->records_newer_than_vask()) << records_time.tv_sec;
  }
  // A records file of a generation the manifest has passed is older, at any time.
  Bytes bytes = testing::read_file(dir / "db.records");
  // The bytes are saved first because this write removes the records file. The manifest moves to
  // generation 3, so the restored file of generation 2 is older even with a far later modification
  // time.
  ASSERT_OK(vf->write_vask_manifest(records.source, {}));
  EXPECT_EQ(vf->get_config("checkpoint_generation"), 3u);
  testing::write_file(dir / "db.records", bytes);
  set_mtime(dir / "db.records", future);
  set_mtime(dir / "db.vask", past);
  EXPECT_FALSE(vf->records_newer_than_vask());
}

// The limits of the records file are checked before anything is written. If the log were emptied
// first, the records would remain only in a file that its reader refuses.
TEST(CheckpointVectorsOnly, SnapshotTheReaderWouldIgnoreFailsFirst) {
  TempDir dir;
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  Records records(2);
  records.set("a", {1, 2});
  ASSERT_OK(vf->checkpoint_full(records.source, {}));
  const Bytes vecs_before = testing::read_file(dir / "db.vecs");
  // The same id length that the reader test further down expects to be refused.
  const std::string long_id(65537, 'x');
  records.set(long_id, {3, 4});
  ASSERT_OK(vf->log_delete("pending"));
  auto r = vf->checkpoint_vectors_only(records.source, records.store.take_dirty_slots());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("Records snapshot exceeds the records file limits"));
  // The failed checkpoint must leave no trace: the rows are unchanged, the logged delete is still
  // there, and no slot is marked as accumulated.
  EXPECT_EQ(testing::read_file(dir / "db.vecs"), vecs_before);
  EXPECT_EQ(vf->wal_len(), 1u);
  EXPECT_TRUE(vf->accumulated_dirty().is_empty());
}

TEST(Snapshot, OnlyLiveRowsComeBack) {
  TempDir dir;
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  Records records(2);
  records.set("a", {0, 0});
  records.set("b", {1, 1});
  ASSERT_OK(vf->checkpoint_full(records.source, {}));
  // Rows beyond what the manifest names: slot 2 written (as by a crashed
  // checkpoint), slot 3 zero.
  records.set("c", {2, 2});
  records.set("d", {0, 0});
  // Extends the vectors file to four rows while the manifest still names only slots 0 and 1.
  ASSERT_OK(vf->checkpoint_vectors_only(records.source, records.store.take_dirty_slots()));
  // Without a caller's live set the manifest decides which rows are live. The result still has one
  // entry for each row of the file, and the rows that are not live are empty.
  const auto snap = vf->load_persisted_snapshot_with_live_slots(std::nullopt);
  ASSERT_EQ(snap.vectors.size(), 4u);
  // Slots 0 and 3 hold the same zero bytes, yet only slot 0 is returned. Liveness comes from the
  // slot set and cannot be read from the content.
  EXPECT_EQ(snap.vectors[0], (std::vector<float>{0, 0}));  // live zero row
  EXPECT_EQ(snap.vectors[1], (std::vector<float>{1, 1}));
  EXPECT_FALSE(snap.vectors[2].has_value());
  EXPECT_FALSE(snap.vectors[3].has_value());
  const auto with_live = vf->load_persisted_snapshot_with_live_slots(RoaringBitmap{2, 3});
  EXPECT_EQ(with_live.vectors[2], (std::vector<float>{2, 2}));
  // Once the caller names slot 3 as live, its zeros are a real vector.
  EXPECT_EQ(with_live.vectors[3], (std::vector<float>{0, 0}));
}

// The checked load hashes and copies in one pass over 1 MiB chunks: rows of
// 800 bytes straddle the chunk boundaries, tombstoned rows stay absent, and
// a flipped byte in any chunk, or a short file, is an error naming the file.
TEST(Snapshot, CheckedLoadCopiesEveryRowAndRefusesDamageInAnyChunk) {
  constexpr std::size_t D = 200;
  constexpr std::size_t N = 2000;  // 1.6 MB: two chunks
  TempDir dir;
  const auto vector_of = [](std::size_t i) {
    std::vector<float> v(D);
    // The largest value is 399,999, below 2^24, so each one is an exact float and no two rows are
    // alike. A row copied to the wrong slot would show.
    for (std::size_t j = 0; j < D; ++j) v[j] = static_cast<float>(i * D + j);
    return v;
  };
  {
    auto vf = VaskFile::create(dir / "db", D);
    ASSERT_OK(vf);
    Records records(D);
    for (std::size_t i = 0; i < N; ++i) records.set(fmt::format("v{}", i), vector_of(i));
    // Row 1310 covers bytes 1,048,000 to 1,048,799 and so lies across the 1 MiB boundary at
    // 1,048,576.
    records.store.delete_id("v1310");
    ASSERT_OK(vf->checkpoint_full(records.source, {}));
  }
  const Bytes pristine = testing::read_file(dir / "db.vecs");
  ASSERT_EQ(pristine.size(), N * D * 4);
  const auto load = [&]() -> IoResult<VaskSnapshot> {
    auto vf = VaskFile::open(dir / "db");
    // Opening and loading report different error types; the open error is wrapped so that both
    // reach the caller as one result type.
    if (!vf) return make_error(IoError(IoErrorKind::Other, vf.error().to_string()));
    return vf->load_checked_snapshot(std::nullopt, vf->manifest_vectors_check());
  };
  {
    auto snap = load();
    ASSERT_OK(snap);
    ASSERT_EQ(snap->vector_rows, N);
    for (std::size_t i = 0; i < N; ++i) {
      const std::optional<std::vector<float>> read = snap->vector_of(static_cast<std::uint32_t>(i));
      if (i == 1310) {
        EXPECT_FALSE(read.has_value());
      } else {
        ASSERT_TRUE(read.has_value()) << i;
        EXPECT_EQ(*read, vector_of(i)) << i;
      }
    }
  }
  const std::string named = (dir / "db.vecs").string() + ": data corruption: ";
  struct Damage {
    const char* name;
    std::size_t at;  // byte flipped; the file is cut there when `cut`
    bool cut;
  };
  // The checksum covers tombstoned rows too, so damage to row 1310 is refused although that row is
  // not returned. The cut removes exactly the last 800-byte row, so the length is still a whole
  // number of rows and divisibility alone would not reveal it.
  for (const Damage& d : std::vector<Damage>{{"first chunk", 4000, false},
                                             {"row across the boundary", (1 << 20) + 10, false},
                                             {"tombstoned row", 1310 * D * 4 + 8, false},
                                             {"second chunk", N * D * 4 - 1, false},
                                             {"short file", N * D * 4 - 800, true}}) {
    // Each damage starts from the undamaged bytes, so one case does not carry over into the next.
    Bytes damaged = pristine;
    if (d.cut) {
      damaged.resize(d.at);
    } else {
      damaged[d.at] ^= 0x10;
    }
    testing::write_file(dir / "db.vecs", damaged);
    auto snap = load();
    ASSERT_FALSE(snap) << d.name;
    EXPECT_EQ(snap.error().message().rfind(named, 0), 0u) << d.name << ": " << snap.error().message();
  }
}

// The multi-vector settings count only as a complete set. Three of the four keys give no
// configuration, and adding the fourth and writing the manifest again makes it appear.
TEST(Snapshot, PartialMultiVectorConfigIsAbsent) {
  TempDir dir;
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  ASSERT_OK(vf->put_config("muvera_seed", 1));
  ASSERT_OK(vf->put_config("muvera_repetitions", 1));
  ASSERT_OK(vf->put_config("muvera_partition_bits", 1));
  Records records(2);
  ASSERT_OK(vf->write_vask_manifest(records.source, {}));
  EXPECT_FALSE(vf->load_persisted_snapshot_with_live_slots(std::nullopt).multivec_config);
  ASSERT_OK(vf->put_config("muvera_token_dim", 8));
  ASSERT_OK(vf->write_vask_manifest(records.source, {}));
  EXPECT_TRUE(vf->load_persisted_snapshot_with_live_slots(std::nullopt).multivec_config);
}

// Records file reader.

Bytes u32b(std::uint32_t v) {
  Bytes b(4);
  put_le32(b.data(), v);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RecordsFile, Reader) {
  const Bytes empty_bitmap = RoaringBitmap().to_portable_bytes();
  // Bitmaps are stored with a 4-byte length in front.
  const Bytes bm = cat({u32b(static_cast<std::uint32_t>(empty_bitmap.size())), empty_bitmap});
  const Bytes head = cat({{'V', 'R', 'E', 'C'}, u32b(2)});
  // In order: one id "a" of length 1 in slot 3, the tombstones, two metadata entries, and the
  // dirty slots. Slot 3 has 7 bytes of JSON and slot 4 has the text "xy", which is not JSON.
  const Bytes valid_no_epoch = cat({head, u32b(1), u32b(1), {'a'}, u32b(3), bm, u32b(2), u32b(3), u32b(7),
                                    {'{', '"', 'k', '"', ':', '1', '}'}, u32b(4), u32b(2), {'x', 'y'}, bm});
  Bytes epoch(8, 0);
  // The epoch is an optional 8-byte tail; a file that ends before it reads as epoch 0.
  put_le64(epoch.data(), 5);
  struct Case {
    std::string name;
    // An absent value and an empty file are separate cases with different outcomes: the first
    // reads as nothing, the second is an error.
    std::optional<Bytes> file;  // none: missing
    enum { Nothing, Value, Error } outcome;
    std::uint64_t epoch = 0;
  };
  // Only a missing file reads as absent: any other file that does not read
  // back whole is damage, and ignoring it would drop the records it holds.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, Case::Nothing},
      {"empty", Bytes{}, Case::Error},
      {"short", Bytes{'V', 'R', 'E', 'C', 2, 0, 0}, Case::Error},
      {"version 1", cat({{'V', 'R', 'E', 'C'}, u32b(1), u32b(0)}), Case::Error},
      {"magic", cat({{'V', 'R', 'E', 'X'}, u32b(2), u32b(0)}), Case::Error},
      {"id count", cat({head, u32b(100000001)}), Case::Error},
      {"id too long", cat({head, u32b(1), u32b(65537)}), Case::Error},
      {"cut in an id", cat({head, u32b(1), u32b(5), {'a', 'b'}}), Case::Error},
      {"id not utf8", cat({head, u32b(1), u32b(1), {0xFF}, u32b(0)}), Case::Error},
      {"tombstones too long", cat({head, u32b(0), u32b(16777217)}), Case::Error},
      {"bad bitmap", cat({head, u32b(0), u32b(4), {1, 2, 3, 4}}), Case::Error},
      {"metadata count", cat({head, u32b(0), bm, u32b(100000001)}), Case::Error},
      {"no epoch", valid_no_epoch, Case::Value, 0},
      {"epoch", cat({valid_no_epoch, epoch}), Case::Value, 5},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) testing::write_file(dir / "x.records", *c.file);
    auto loaded = load_records_file(dir / "x.records");
    if (c.outcome == Case::Error) {
      ASSERT_FALSE(loaded) << c.name;
      EXPECT_EQ(loaded.error().kind(), IoErrorKind::InvalidData) << c.name;
      EXPECT_TRUE(loaded.error().message().starts_with((dir / "x.records").string() + ": data corruption: "))
          << c.name << ": " << loaded.error().message();
      continue;
    }
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().to_string();
    EXPECT_EQ(loaded->has_value(), c.outcome == Case::Value) << c.name;
    if (c.outcome == Case::Value) {
      const auto& s = **loaded;
      EXPECT_EQ(s.wal_truncation_epoch, c.epoch) << c.name;
      EXPECT_EQ(s.id_to_slot.at("a"), 3u);
      // In a file without a checksum the invalid JSON text is skipped.
      EXPECT_EQ(s.metadata.size(), 1u);
      EXPECT_TRUE(strict_equal(s.metadata.at(3), Json{{"k", 1u}}));
      // A version 2 file has no trailer, so the generation and the vectors check must be reported
      // as absent, not as zero.
      EXPECT_EQ(s.generation, std::nullopt);
      EXPECT_EQ(s.vectors_check, std::nullopt);
    }
  }
  TempDir dir;
  // The id claims 5 bytes and only 2 follow. The table above checks only the start of the message;
  // this pins the full text.
  testing::write_file(dir / "x.records", cat({head, u32b(1), u32b(5), {'a', 'b'}}));
  auto cut = load_records_file(dir / "x.records");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), (dir / "x.records").string() + ": data corruption: failed to fill whole buffer");
}

// Version 3: the trailer round-trips, and every flipped byte and every cut
// is a checksum or length error.
TEST(RecordsFile, CheckedVersionRoundTripsAndRefusesEveryDamage) {
  TempDir dir;
  PreparedRecords prepared;
  prepared.ids = {{"a", 3}, {"bb", 4}};
  prepared.deleted = RoaringBitmap{1}.to_portable_bytes();
  prepared.metadata = {{3, "{\"k\":1}"}};
  prepared.dirty = RoaringBitmap{3, 4}.to_portable_bytes();
  prepared.epoch = 9;
  prepared.generation = 12;
  prepared.vectors_check = VectorsCheck{40, 0xDEADBEEF};
  ASSERT_OK(write_records_file(dir / "x.records", prepared));
  auto loaded = load_records_file(dir / "x.records");
  ASSERT_OK(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->wal_truncation_epoch, 9u);
  EXPECT_EQ((*loaded)->generation, std::optional<std::uint64_t>(12));
  EXPECT_EQ((*loaded)->vectors_check, std::optional<VectorsCheck>(VectorsCheck{40, 0xDEADBEEF}));
  EXPECT_EQ((*loaded)->id_to_slot.size(), 2u);
  const Bytes original = testing::read_file(dir / "x.records");
  EXPECT_EQ(testing::le32(original, 4), RECORDS_VERSION);
  // Each index is used twice: one bit of that byte is flipped, then the file is cut to that many
  // bytes. Flipping byte 4 turns version 3 into 2, the version without a checksum, and that must
  // be refused as well. The cut at 0 leaves an empty file, which is damage and not a missing file.
  for (std::size_t i = 0; i < original.size(); ++i) {
    Bytes flipped = original;
    flipped[i] ^= 0x01;
    testing::write_file(dir / "x.records", flipped);
    auto damaged = load_records_file(dir / "x.records");
    ASSERT_FALSE(damaged) << "flip at " << i;
    EXPECT_TRUE(damaged.error().message().find(": data corruption: ") != std::string::npos) << i;
    testing::write_file(dir / "x.records", Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(i)));
    ASSERT_FALSE(load_records_file(dir / "x.records")) << "cut at " << i;
  }
}

// Metadata texts of a checked file: every text is parsed, one that is not
// JSON is damage, and it is the error even when a later entry is cut off.
TEST(RecordsFile, CheckedMetadataTextsParsedAndTheFirstDamageReported) {
  TempDir dir;
  const auto path = dir / "x.records";
  PreparedRecords prepared;
  prepared.ids = {{"a", 3}};
  prepared.deleted = RoaringBitmap().to_portable_bytes();
  prepared.dirty = RoaringBitmap().to_portable_bytes();
  for (std::uint32_t slot = 0; slot < 600; ++slot) {
    // Doubled braces are literal in a format string, so slot 599 gets the text {"n":599}.
    prepared.metadata.emplace_back(slot, fmt::format("{{\"n\":{}}}", slot));
  }
  ASSERT_OK(write_records_file(path, prepared));
  auto loaded = load_records_file(path);
  ASSERT_OK(loaded);
  ASSERT_TRUE(loaded->has_value());
  ASSERT_EQ((*loaded)->metadata.size(), 600u);
  EXPECT_TRUE(strict_equal((*loaded)->metadata.at(599), Json{{"n", 599u}}));

  prepared.metadata = {{3, "{\"k\":1}"}, {4, "nope"}};
  ASSERT_OK(write_records_file(path, prepared));
  const std::string not_json = path.string() + ": data corruption: metadata that is not JSON";
  auto refused = load_records_file(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), not_json);

  // The metadata count raised to 3 (and the checksum made to match): the
  // third entry runs past the end, after the text that is not JSON.
  Bytes bytes = testing::read_file(path);
  const std::string nope = "nope";
  const auto text_at = std::search(bytes.begin(), bytes.end(), nope.begin(), nope.end());
  // Must come before the offset arithmetic, which has no meaning if the text was not found.
  ASSERT_NE(text_at, bytes.end());
  // Before the texts: the count, then slot 3, length 7, the first text, slot
  // 4 and length 4.
  const auto count_at = static_cast<std::size_t>(text_at - bytes.begin()) - 4 - 4 - 7 - 4 - 4 - 4;
  // Confirms that stepping back 27 bytes from the text landed on the count before it is
  // overwritten.
  ASSERT_EQ(testing::le32(bytes, count_at), 2u);
  // The count is little-endian, so changing its lowest byte alone turns 2 into 3.
  bytes[count_at] = 3;
  const std::size_t crc_at = bytes.size() - 4;
  // The last four bytes hold the checksum of all bytes before them. Without recomputing it, the
  // load would be refused for the mismatch and the metadata entries would not be put to the test.
  const std::uint32_t crc = crc32_of(std::span<const std::uint8_t>(bytes).first(crc_at));
  for (int i = 0; i < 4; ++i) bytes[crc_at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
  testing::write_file(path, bytes);
  auto cut = load_records_file(path);
  ASSERT_FALSE(cut);
  // Same message as for the uncut file: the bad text comes before the cut entry, so it is the
  // damage that gets reported.
  EXPECT_EQ(cut.error().message(), not_json);
}

TEST(ReleaseLoadedTables, FreesTheTablesAndLaterCheckpointsWriteTheSameFiles) {
  // Two files given the same records and checkpoints, one of them dropping
  // its tables after each checkpoint: every file they write is the same.
  TempDir dir;
  const std::filesystem::path kept_path = dir / "kept";
  const std::filesystem::path released_path = dir / "released";
  auto kept = VaskFile::create(kept_path, 2);
  auto released = VaskFile::create(released_path, 2);
  ASSERT_OK(kept);
  ASSERT_OK(released);
  Records records(2);
  for (int i = 0; i < 200; ++i) {
    records.set(fmt::format("id-{:04}", i), {static_cast<float>(i), 1.0f}, Json{{"i", i}});
  }
  ASSERT_OK(kept->checkpoint_full(records.source, {}));
  ASSERT_OK(released->checkpoint_full(records.source, {}));
  const std::size_t before = released->memory_usage();
  released->release_loaded_tables();
  // Releasing must free at least 3,200 bytes, 16 for each of the 200 records. The margin is added
  // on the left because subtracting unsigned sizes could wrap around.
  EXPECT_LT(released->memory_usage() + 200 * 16, before);
  EXPECT_TRUE(released->manifest().id_to_index.empty());

  (void)records.store.take_dirty_slots();
  // The three changes cover a replaced id, a new id and a deletion, so the checkpoint after the
  // release has to handle each kind without the manifest's id table in memory.
  records.set("id-0003", {9, 9}, Json{{"i", 3}});
  records.set("new", {8, 8});
  records.store.delete_id("id-0007");
  // Taken once and passed to both stores, so that any difference between their files comes from
  // the release and not from the input.
  const RoaringBitmap dirty = records.store.take_dirty_slots();
  ASSERT_OK(kept->checkpoint_incremental(records.source, dirty, {}));
  ASSERT_OK(released->checkpoint_incremental(records.source, dirty, {}));
  for (const char* suffix : {"", ".vask", ".vecs", ".records"}) {
    const std::filesystem::path a = kept_path.string() + suffix;
    const std::filesystem::path b = released_path.string() + suffix;
    // Existence is compared before content: a file that neither store wrote is fine, but one that
    // only a single store wrote is a failure.
    ASSERT_EQ(std::filesystem::exists(a), std::filesystem::exists(b)) << suffix;
    if (std::filesystem::exists(a)) {
      EXPECT_EQ(testing::read_file(a), testing::read_file(b)) << suffix;
    }
  }
}

}  // namespace
}  // namespace quorvex::vask
