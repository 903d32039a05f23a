// Flipped and truncated bytes in every file the storage layer reads: each
// read gives a value or an error, never a crash (run under ASan and UBSan).
#include <gtest/gtest.h>

#include "tests/cpp/vask/vask_test_util.h"

namespace quorvex::vask {
namespace {

using testing::Bytes;
using testing::Records;
using testing::TempDir;

// A database with records, tombstones, metadata, blobs, log entries of every
// kind and a records file.
void build_database(const std::filesystem::path& path) {
  auto vf = VaskFile::create(path, 2);
  ASSERT_OK(vf);
  Records records(2);
  records.set("a", {1, 2}, Json{{"k", 1}, {"s", "text"}});
  records.set("b", {3, 4}, Json::array({1, 2.5, nullptr}));
  records.set("a", {5, 6}, Json{{"k", 2}});
  const Bytes blob(100, 7);
  CheckpointOptions options;
  options.hnsw_bytes = blob;
  options.metadata_index_bytes = blob;
  options.edge_store_bytes = blob;
  ASSERT_OK(vf->checkpoint_full(records.source, options));
  records.set("c", {7, 8}, Json{{"x", "y"}});
  ASSERT_OK(vf->checkpoint_vectors_only(records.source, records.store.take_dirty_slots()));
  ASSERT_OK(vf->log_insert("d", std::vector<float>{1, 1}, Json{{"m", 1}}));
  ASSERT_OK(vf->log_delete("a"));
  const Bytes meta = {'{', '}'};
  ASSERT_OK(vf->log_insert_edge("a", "b", "rel", 0.5f, std::span<const std::uint8_t>(meta)));
  ASSERT_OK(vf->log_delete_edge("a", "b", "rel"));
  ASSERT_OK(vf->sync());
}

// Everything recovery would read of the files at `path`.
void read_everything(const std::filesystem::path& path) {
  auto vf = VaskFile::open(path);
  if (!vf) return;
  (void)vf->load_persisted_snapshot_with_live_slots(RoaringBitmap{0, 1, 2, 3, 1000});
  (void)vf->records_newer_than_vask();
  (void)vf->load_records_snapshot();
  auto entries = vf->pending_wal_entries();
  if (!entries) return;
  for (const auto& e : *entries) {
    switch (e.header.entry_type) {
      case WalEntryType::InsertNode:
        (void)wal::parse_wal_insert(e.data);
        break;
      case WalEntryType::DeleteNode:
        (void)wal::parse_wal_delete(e.data);
        break;
      case WalEntryType::InsertEdge:
        (void)wal::parse_wal_insert_edge(e.data);
        break;
      case WalEntryType::DeleteEdge:
        (void)wal::parse_wal_delete_edge(e.data);
        break;
      case WalEntryType::Checkpoint:
        break;
    }
  }
}

// Rewrites one file of a pristine copy with each damaged variant and reads.
void sweep(const std::string& suffix, std::size_t from, std::size_t step) {
  TempDir dir;
  build_database(dir / "db");
  const auto target = dir.path() / ("db" + suffix);
  const Bytes original = testing::read_file(target);
  ASSERT_FALSE(original.empty()) << suffix;
  for (std::size_t i = std::min(from, original.size() - 1); i < original.size(); i += step) {
    Bytes flipped = original;
    flipped[i] ^= 0xFF;
    testing::write_file(target, flipped);
    read_everything(dir / "db");
    testing::write_file(target, Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(i)));
    read_everything(dir / "db");
  }
  testing::write_file(target, original);
  read_everything(dir / "db");
}

TEST(Corruption, StorageFileManifestAndFooter) {
  TempDir dir;
  build_database(dir / "db");
  const Bytes file = testing::read_file(dir / "db.vask");
  const auto footer = VaskFooter::from_bytes(std::span(file).subspan(file.size() - 64));
  ASSERT_TRUE(footer.verify());
  sweep(".vask", footer.manifest_offset, 1);
  sweep(".vask", 0, 509);
}

TEST(Corruption, ManifestDecoderBehindAMatchingCrc) {
  TempDir dir;
  build_database(dir / "db");
  auto vf = VaskFile::open(dir / "db");
  ASSERT_OK(vf);
  auto encoded = vf->manifest().encode();
  ASSERT_OK(encoded);
  for (std::size_t i = 0; i < encoded->size(); ++i) {
    for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes flipped = *encoded;
      flipped[i] ^= mask;
      (void)VaskManifest::decode(flipped);
    }
    (void)VaskManifest::decode(std::span(*encoded).first(i));
  }
}

TEST(Corruption, LogMetaAndRecordsFiles) {
  sweep(".wal", 0, 1);
  sweep(".wal.meta", 0, 1);
  sweep(".records", 0, 1);
  sweep(".vecs", 0, 1);
}

}  // namespace
}  // namespace quorvex::vask
