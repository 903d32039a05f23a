// Injected failures at each write, sync, rename and truncate of the storage
// file's rewrite, the vectors-file install and the log truncation, and at
// the sync of edge writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/vector/store/vector_store.h"
#include "tests/cpp/vask/vask_test_util.h"

namespace quorvex::vask {
namespace {

using testing::Bytes;
using testing::Records;
using testing::TempDir;

// Makes chosen disk calls fail through a hook that lives as long as its FaultScope, then checks
// what the handle reports, which files remain and what a reopen finds. Most tests first commit a
// good state, inject the failure in an inner block, and go on after the block with working calls.
// The central question is on which side of the commit a failure falls: before it the old files and
// the log must stand, after it the new state counts and leftover log entries must not be applied
// twice.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(RewriteFaults, PathStaysLockedThroughoutTheRewrite) {
  TempDir dir;
  auto vf = VaskFile::create(dir / "db", 2);
  ASSERT_OK(vf);
  Records records(2);
  records.set("a", {1, 2});
  std::vector<std::string> seen;
  bool inside = false;
  {
    testing::FaultScope probe([&](SysOp op, const std::string& path) {
      // The open below can make disk calls of its own that come back to this hook; the flag lets
      // them through instead of starting another open.
      if (inside) return 0;
      // Just before the rename, and at the log truncation after it.
      if ((op == SysOp::Rename && ends_with(path, "db.vask")) || (op == SysOp::Truncate && ends_with(path, ".wal"))) {
        inside = true;
        auto other = VaskFile::open(dir / "db");
        seen.push_back(other ? std::string("opened") : other.error().message());
        inside = false;
      }
      return 0;
    });
    ASSERT_OK(vf->write_vask_manifest(records.source, {}));
  }
  // One attempt comes from the rename and one from the log truncation, so a probe that never fired
  // cannot pass as success.
  ASSERT_GE(seen.size(), 2u);
  for (const auto& s : seen) EXPECT_EQ(s, "Database is locked by another process");
  auto after = VaskFile::open(dir / "db");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "Database is locked by another process");
}

TEST(RewriteFaults, FailuresBeforeTheRenameLeaveTheCommittedFile) {
  struct Case {
    SysOp op;
    std::string suffix;
    int nth;
  };
  // The number picks one of several calls of the same kind on the same file, so the three Write
  // rows stop one rewrite at three different points. A rename is matched by its target path, hence
  // ".vask" without ".tmp".
  const std::vector<Case> cases = {
      {SysOp::Open, ".vask.tmp", 1}, {SysOp::Truncate, ".vask.tmp", 1}, {SysOp::Write, ".vask.tmp", 1},
      {SysOp::Write, ".vask.tmp", 2}, {SysOp::Write, ".vask.tmp", 3},   {SysOp::Truncate, ".vask.tmp", 2},
      {SysOp::Sync, ".vask.tmp", 1},  {SysOp::Rename, ".vask", 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    Records records(2);
    records.set("a", {1, 2});
    ASSERT_OK(vf->write_vask_manifest(records.source, {}));
    records.set("b", {3, 4});
    // "b" is now in memory and in the log but not in the committed manifest. After the failure,
    // one log entry and one manifest id together show that neither side moved ahead.
    ASSERT_OK(vf->log_insert("b", std::vector<float>{3, 4}, Json::object()));
    const Bytes committed = testing::read_file(dir / "db.vask");
    {
      testing::FaultScope fault(testing::fail_nth(c.op, c.suffix, c.nth));
      ASSERT_FALSE(vf->write_vask_manifest(records.source, {})) << c.suffix << " " << c.nth;
    }
    EXPECT_EQ(testing::read_file(dir / "db.vask"), committed) << c.suffix;
    EXPECT_EQ(vf->wal_len(), 1u);
    EXPECT_EQ(vf->manifest().id_to_index.size(), 1u);
    // The handle still holds the lock.
    auto other = VaskFile::open(dir / "db");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "Database is locked by another process");
    // And the next rewrite succeeds.
    ASSERT_OK(vf->write_vask_manifest(records.source, {}));
    EXPECT_EQ(vf->manifest().id_to_index.size(), 2u);
    EXPECT_EQ(vf->wal_len(), 0u);
  }
}

TEST(RewriteFaults, FailedLogTruncationIsCoveredByTheCutoff) {
  TempDir dir;
  {
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    Records records(2);
    records.set("a", {1, 2});
    // The two entries get timestamps 0 and 1, which is why the cutoff checked after the reopen is
    // 1.
    ASSERT_OK(vf->log_insert("a", std::vector<float>{1, 2}, Json::object()));
    ASSERT_OK(vf->log_insert("a", std::vector<float>{1, 2}, Json::object()));
    {
      testing::FaultScope fault(testing::fail_nth(SysOp::Truncate, ".wal", 1));
      // The call reports failure although the rename has already happened, so an error here does
      // not mean that the old manifest is still in force.
      ASSERT_FALSE(vf->write_vask_manifest(records.source, {}));
    }
    // Committed and installed; the log still holds what the manifest covers.
    EXPECT_EQ(vf->manifest().id_to_index.size(), 1u);
    EXPECT_TRUE(vf->is_mapped());
    EXPECT_EQ(vf->wal_len(), 2u);
  }
  auto vf = VaskFile::open(dir / "db");
  ASSERT_OK(vf);
  const auto cutoff = vf->manifest_wal_replay_cutoff();
  ASSERT_TRUE(cutoff);
  // The cutoff counts only for the epoch it names. The failed truncation left the log's epoch
  // unchanged, so both leftover entries fall under the cutoff and are not replayed.
  EXPECT_EQ(cutoff->first, vf->wal_truncation_epoch());
  EXPECT_EQ(cutoff->second, 1u);
  auto pending = vf->pending_wal_entries();
  ASSERT_OK(pending);
  for (const auto& e : *pending) EXPECT_LE(e.header.timestamp, 1u);
}

TEST(RewriteFaults, EmptiedLogWithAFailedEpochWriteStillOrdersNewEntriesAfterTheCutoff) {
  TempDir dir;
  {
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    Records records(2);
    records.set("a", {1, 2});
    // Three entries take timestamps 0, 1 and 2, giving a cutoff of 2.
    for (int i = 0; i < 3; ++i) ASSERT_OK(vf->log_delete("x"));
    // The log is emptied before this write fails, so it ends up empty but still at epoch 0, the
    // same epoch that the cutoff names.
    testing::FaultScope fault(testing::fail_nth(SysOp::Write, ".wal.meta", 1));
    ASSERT_FALSE(vf->write_vask_manifest(records.source, {}));
    EXPECT_EQ(vf->wal_truncation_epoch(), 0u);
  }
  auto vf = VaskFile::open(dir / "db");
  ASSERT_OK(vf);
  EXPECT_EQ(vf->wal_len(), 0u);
  const auto cutoff = vf->manifest_wal_replay_cutoff();
  ASSERT_TRUE(cutoff);
  ASSERT_EQ(cutoff->first, vf->wal_truncation_epoch());
  ASSERT_EQ(cutoff->second, 2u);
  // A new entry lands after the covered timestamps, so recovery replays it.
  ASSERT_OK(vf->log_delete("new"));
  auto pending = vf->pending_wal_entries();
  ASSERT_OK(pending);
  ASSERT_EQ(pending->size(), 1u);
  // If numbering restarted at 0 in the emptied log, the new entry would fall under the cutoff of 2
  // and recovery would drop it.
  EXPECT_GT((*pending)[0].header.timestamp, 2u);
}

TEST(VectorsInstall, FailedRenameIsFinishedByTheNextOpen) {
  TempDir dir;
  {
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    Records records(2);
    records.set("a", {1, 2});
    // This first full checkpoint installs vectors file number 1; the failing one below is number
    // 2, which gives the name "db.vecs.2.new".
    ASSERT_OK(vf->checkpoint_full(records.source, {}));
    records.set("b", {3, 4});
    {
      testing::FaultScope fault(testing::fail_nth(SysOp::Rename, ".vecs", 1));
      ASSERT_FALSE(vf->checkpoint_full(records.source, {}));
    }
    // The manifest naming the new vectors file is committed; the old file
    // still sits under the name.
    EXPECT_EQ(vf->manifest().config.at("vec_file_install"), 2u);
    EXPECT_TRUE(std::filesystem::exists(dir / "db.vecs.2.new"));
    // Eight bytes are one vector of two 4-byte floats: the old file with only "a" in it.
    EXPECT_EQ(std::filesystem::file_size(dir / "db.vecs"), 8u);
    // Later patches go to the new file.
    records.set("c", {5, 6});
    ASSERT_OK(vf->checkpoint_incremental(records.source, records.store.take_dirty_slots(), {}));
  }
  // A leftover of an uncommitted checkpoint is removed at open.
  testing::write_file(dir / "db.vecs.9.new", Bytes(8, 1));
  auto vf = VaskFile::open(dir / "db");
  ASSERT_OK(vf);
  EXPECT_FALSE(std::filesystem::exists(dir / "db.vecs.2.new"));
  EXPECT_FALSE(std::filesystem::exists(dir / "db.vecs.9.new"));
  const auto snap = vf->load_persisted_snapshot_with_live_slots(std::nullopt);
  // "b" and "c" were written only to the numbered file, so finding all three vectors shows that
  // open moved that file into place rather than deleting it with the stray number 9.
  ASSERT_EQ(snap.vectors.size(), 3u);
  EXPECT_EQ(snap.vectors[0], (std::vector<float>{1, 2}));
  EXPECT_EQ(snap.vectors[1], (std::vector<float>{3, 4}));
  EXPECT_EQ(snap.vectors[2], (std::vector<float>{5, 6}));
}

TEST(VectorsInstall, UncommittedRebuildLeavesTheVectorsFileAlone) {
  // The first three cases fail while the new vectors file is being built. The last fails at the
  // manifest's rename, when that file is complete but nothing names it yet, so it has to be
  // discarded as well.
  for (const auto& [op, suffix] : std::vector<std::pair<SysOp, std::string>>{
           {SysOp::Allocate, ".new"}, {SysOp::MSync, ".new"}, {SysOp::Sync, ".new"}, {SysOp::Rename, ".vask"}}) {
    TempDir dir;
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    Records records(2);
    records.set("a", {1, 2});
    ASSERT_OK(vf->checkpoint_full(records.source, {}));
    const Bytes before = testing::read_file(dir / "db.vecs");
    records.set("a", {7, 7});
    {
      testing::FaultScope fault(testing::fail_nth(op, suffix, 1));
      ASSERT_FALSE(vf->checkpoint_full(records.source, {})) << suffix;
    }
    EXPECT_EQ(testing::read_file(dir / "db.vecs"), before) << suffix;
    EXPECT_FALSE(std::filesystem::exists(dir / "db.vecs.2.new")) << suffix;
    // The number stays at 1, so the manifest still refers to the file under the plain name, whose
    // bytes were just compared.
    EXPECT_EQ(vf->manifest().config.at("vec_file_install"), 1u);
    ASSERT_OK(vf->checkpoint_full(records.source, {}));
  }
}

TEST(VectorsOnlyFaults, FailedTruncationHoldsAppendsUntilTheLogIsCut) {
  TempDir dir;
  std::uint64_t records_epoch = 0;
  {
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    Records records(2);
    records.set("a", {1, 2});
    ASSERT_OK(vf->checkpoint_full(records.source, {}));
    records.set("b", {3, 4});
    ASSERT_OK(vf->log_insert("b", std::vector<float>{3, 4}, Json::object()));
    records_epoch = vf->wal_truncation_epoch();
    {
      // Fails every log truncation, not just the first, because log_delete tries the cut again
      // before it appends and has to fail as well.
      testing::FaultScope fault([](SysOp op, const std::string& path) {
        return op == SysOp::Truncate && path.ends_with(".wal") ? EIO : 0;
      });
      ASSERT_FALSE(vf->checkpoint_vectors_only(records.source, records.store.take_dirty_slots()));
      // The records file covers the current epoch, so an entry written under
      // it would never be replayed: refused while the log cannot be cut.
      ASSERT_FALSE(vf->log_delete("c"));
      EXPECT_EQ(vf->wal_truncation_epoch(), records_epoch);
    }
    // With the fault gone, this call first cuts the log, which raises the epoch by one, and then
    // writes "d" under the new epoch.
    ASSERT_OK(vf->log_delete("d"));
    EXPECT_EQ(vf->wal_truncation_epoch(), records_epoch + 1);
    ASSERT_OK(vf->sync());
  }
  auto vf = VaskFile::open(dir / "db");
  ASSERT_OK(vf);
  ASSERT_TRUE(vf->records_newer_than_vask());
  auto slim = vf->load_records_snapshot();
  ASSERT_OK(slim);
  ASSERT_TRUE(slim->has_value());
  EXPECT_EQ((*slim)->wal_truncation_epoch, records_epoch);
  // The log's epoch is past the records file's, so "d" is replayed.
  EXPECT_GT(vf->wal_truncation_epoch(), (*slim)->wal_truncation_epoch);
  auto pending = vf->pending_wal_entries();
  ASSERT_OK(pending);
  // Only "d" is left: the insert of "b" went with the cut, and the refused delete of "c" was never
  // kept.
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(wal::parse_wal_delete((*pending)[0].data)->id, "d");
}

// Until the records file is renamed into place, the log is the only durable copy of "b", so a
// failure at any of these steps must leave its entry there.
TEST(VectorsOnlyFaults, FailuresBeforeTheRecordsFileKeepTheLog) {
  for (const auto& [op, suffix] : std::vector<std::pair<SysOp, std::string>>{
           {SysOp::MSync, ".vecs"}, {SysOp::Sync, ".vecs"}, {SysOp::Write, ".records.tmp"},
           {SysOp::Sync, ".records.tmp"}, {SysOp::Rename, ".records"}}) {
    TempDir dir;
    auto vf = VaskFile::create(dir / "db", 2);
    ASSERT_OK(vf);
    Records records(2);
    records.set("a", {1, 2});
    ASSERT_OK(vf->checkpoint_full(records.source, {}));
    records.set("b", {3, 4});
    ASSERT_OK(vf->log_insert("b", std::vector<float>{3, 4}, Json::object()));
    {
      testing::FaultScope fault(testing::fail_nth(op, suffix, 1));
      ASSERT_FALSE(vf->checkpoint_vectors_only(records.source, records.store.take_dirty_slots())) << suffix;
    }
    EXPECT_EQ(vf->wal_len(), 1u) << suffix;
    EXPECT_FALSE(std::filesystem::exists(dir / "db.records")) << suffix;
    // The temporary file is checked only for the failed rename; for the other cases nothing is
    // asserted about it.
    EXPECT_FALSE(std::filesystem::exists(dir / "db.records.tmp") && op == SysOp::Rename) << suffix;
  }
}

TEST(EdgeWriteFaults, EdgesWhoseSyncFailedAreNotReplayed) {
  TempDir dir;
  {
    auto store = store::VectorStore::open_with_dimensions(dir / "db", 2);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    ASSERT_TRUE((*store)->add_edge("a", "b", "t", 1.0f, std::nullopt));
    {
      // The batch shares one sync, so a single failure has to reject both of its edges.
      testing::FaultScope fault(testing::fail_nth(SysOp::Sync, ".wal", 1));
      std::vector<graph::Edge> batch{{"c", "d", "t", 1.0f, std::nullopt}, {"e", "f", "t", 1.0f, std::nullopt}};
      EXPECT_FALSE((*store)->add_edges(std::move(batch)).has_value());
    }
    {
      testing::FaultScope fault(testing::fail_nth(SysOp::Sync, ".wal", 1));
      EXPECT_FALSE((*store)->add_edge("x", "y", "t", 1.0f, std::nullopt).has_value());
    }
    EXPECT_EQ((*store)->edge_count(), 1u);
    // This append syncs successfully after the failed ones. It must not carry the entries of the
    // rejected edges into the log along with its own.
    ASSERT_TRUE((*store)->add_edge("g", "h", "t", 1.0f, std::nullopt));
  }
  auto store = store::VectorStore::open(dir / "db");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // Of the five edges offered, only "a"-"b" and "g"-"h" were accepted. A higher count would mean
  // that an edge reported as failed came back through replay.
  EXPECT_EQ((*store)->edge_count(), 2u);
  EXPECT_TRUE((*store)->get_edge("a", "b", "t").has_value());
  EXPECT_TRUE((*store)->get_edge("g", "h", "t").has_value());
}

}  // namespace
}  // namespace quorvex::vask
