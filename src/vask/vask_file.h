// `VaskFile`: the storage file "<path>.vask" with its write-ahead log, log
// meta record, vectors file and records file (byte layouts:
// docs/format/storage_file.md and docs/format/wal.md).
//
// Ownership: a `VaskFile` owns every descriptor and mapping it holds and
// releases them when destroyed; the storage file's exclusive `flock` is held
// on a descriptor of its own, opened for the lock only, never mapped and
// released last. (A mapping outlives its process's descriptors when the
// address space is torn down late; a lock on a mapped descriptor would too.)
// There is no close operation. Move-only.
//
// Locking: `create` and `open` take a non-blocking exclusive lock on the
// storage file; any failure to take it is the would-block error "Database is
// locked by another process", also for a second open within one process.
// After locking, the path is checked to still name the locked file (a
// rewrite may have renamed a new file over it meanwhile); the open is then
// retried once. A manifest rewrite locks its new file before renaming it
// into place and releases the old one only afterwards, so the lock is never
// absent while the file is replaced.
//
// Durability: the storage file is never patched; every manifest rewrite
// writes a complete new file, syncs it and renames it over the old one. The
// vectors file is rebuilt by a full checkpoint into a new file that the
// committed manifest names ("vec_file_install") before it is renamed into
// place, and patched in place only for rows of new live slots, which no
// committed manifest refers to yet.
//
// Thread safety: none internally. The store keeps a `VaskFile` behind its
// storage lock and takes it exclusively for every operation that writes.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/common/float_rows.h"
#include "src/common/io_error.h"
#include "src/common/roaring_bitmap.h"
#include "src/vask/header.h"
#include "src/vask/manifest.h"
#include "src/vask/posix_file.h"
#include "src/vask/records_file.h"
#include "src/vask/storage_backend.h"
#include "src/vask/wal.h"

namespace quorvex::vask {

inline constexpr std::uint64_t MIN_STORAGE_FILE_SIZE = HEADER_PAGE_SIZE + FOOTER_SIZE;

namespace file {
// The first min(d, bytes.size() / 4) little-endian floats of a vectors-file row.
[[nodiscard]] inline std::vector<float> read_vector_from_bytes(std::span<const std::uint8_t> bytes, std::size_t d) {
  return wal::read_vector_from_bytes(bytes, d);
}
}  // namespace file

// The slots that `ids` names. Gathered and sorted before the bitmap is
// made: a bitmap filled in a hash map's order looks up a container for every
// slot, one filled in ascending order appends to each container in turn.
[[nodiscard]] RoaringBitmap slots_named_by(const absl::flat_hash_map<std::string, std::uint32_t>& ids);

// What recovery reads back from the storage file.
struct VaskSnapshot {
  // The vectors read back, in one of two forms. Per slot: `vectors[slot]`,
  // absent for a slot whose row was not read. In a row container (the
  // checked load of an open, for rows of the vectors file): row `slot` of
  // `rows` holds the vector of each slot in `row_slots` (ascending); the
  // rows are reserved but not yet published (`FloatRows::publish`), so that
  // the records adopt the container as their own without copying a row,
  // and `vectors` is empty.
  std::vector<std::optional<std::vector<float>>> vectors;
  std::shared_ptr<FloatRows> rows;
  std::vector<std::uint32_t> row_slots;
  // The row places the stored vectors hold, read or not: the vectors
  // file's row count, or one past the last vector node of older files.
  std::size_t vector_rows = 0;
  absl::flat_hash_map<std::string, std::uint32_t> id_to_slot;
  // The slots `id_to_slot` names, kept beside it: recovery asks for them
  // several times, and each pass over a large id map is costly.
  RoaringBitmap named_slots;
  std::vector<std::uint32_t> deleted;
  // The metadata read back, in one of two forms. By slot in `metadata`; or,
  // in the checked load of an open when the stored texts name ascending
  // slots densely enough, at index `slot` of `slot_metadata` (absent for a
  // slot without any), and `metadata` is empty. The list spares a large
  // store's open a hash table it would fill and then empty again.
  absl::flat_hash_map<std::uint32_t, Json> metadata;
  std::vector<std::optional<Json>> slot_metadata;
  std::uint32_t dimensions = 0;
  std::optional<Bytes> hnsw_bytes;
  std::optional<Bytes> metadata_index_bytes;
  std::optional<Bytes> multivec_bytes;
  std::optional<Bytes> multivec_offsets;
  std::optional<PersistedMuveraConfig> multivec_config;
  std::optional<Bytes> sparse_index_bytes;
  std::optional<Bytes> edge_store_bytes;

  // A copy of the vector read for `slot`, in either form; none when its row
  // was not read.
  [[nodiscard]] std::optional<std::vector<float>> vector_of(std::uint32_t slot) const;
};

class VaskFile final : public StorageBackend {
 public:
  // File names. The side files are named from the caller's path, not from
  // the storage file's: "db.vask" gives "db.vask.wal".
  [[nodiscard]] static std::filesystem::path compute_vask_path(const std::filesystem::path& path);
  [[nodiscard]] static std::filesystem::path compute_wal_path(const std::filesystem::path& path);
  [[nodiscard]] static std::filesystem::path compute_vecs_path(const std::filesystem::path& path);
  [[nodiscard]] static std::filesystem::path compute_records_path(const std::filesystem::path& path);

  // A new, empty storage file (header page, empty manifest at 4096, footer;
  // 4188 bytes), synced with its directory. The file is opened without
  // truncation and truncated only once locked, so a refused create leaves
  // the holder's file intact. The log beside it keeps any entries it holds.
  [[nodiscard]] static IoResult<VaskFile> create(const std::filesystem::path& path, std::uint32_t dimensions);
  // The length of the file `create` writes in one go: no storage file that
  // was ever complete is shorter.
  [[nodiscard]] static std::uint64_t new_file_size();
  // An existing storage file, verified from its footer inwards. Errors: the
  // OS error of the open as it is, the lock error, and the invalid-data
  // texts of docs/format/storage_file.md. A failed open releases everything.
  [[nodiscard]] static IoResult<VaskFile> open(const std::filesystem::path& path);

  VaskFile(VaskFile&&) noexcept = default;
  VaskFile& operator=(VaskFile&&) noexcept = default;
  ~VaskFile() override = default;

  // StorageBackend.
  std::uint32_t dimensions() const override { return header_.dimensions; }
  distance::Metric metric() const override { return header_.metric; }
  StorageResult<void> set_dimensions(std::uint32_t dimensions) override;
  StorageResult<void> set_metric(distance::Metric metric) override;
  StorageResult<void> set_hnsw_params(std::uint64_t m, std::uint64_t ef_construction,
                                      std::uint64_t ef_search) override;
  // The log appends refuse entries the log reader would reject (an id, edge
  // type or string over 65536 bytes, a vector over 1048576 values, metadata
  // or text over 16 MiB) with the reader's text, before anything is written.
  using StorageBackend::log_insert_encoded;
  StorageResult<void> log_insert_encoded(std::string_view id, std::span<const float> vector,
                                         std::string_view metadata_json, std::optional<std::string_view> text,
                                         wal::LoggedTokens tokens,
                                         std::optional<wal::LoggedSparse> sparse) override;
  StorageResult<void> log_delete(std::string_view id) override;
  StorageResult<void> log_insert_edge(std::string_view from, std::string_view to, std::string_view edge_type,
                                      float weight, std::optional<std::span<const std::uint8_t>> metadata) override;
  StorageResult<void> log_delete_edge(std::string_view from, std::string_view to,
                                      std::string_view edge_type) override;
  StorageResult<void> checkpoint() override;
  StorageResult<void> sync() override;
  LogMark log_mark() const override;
  StorageResult<void> cut_log(const LogMark& mark) override;
  // Stores the key; "quantization" and "dimensions" are mirrored into the
  // header ("dimensions overflow u32" above u32::MAX, the entry kept).
  StorageResult<void> put_config(std::string_view key, std::uint64_t value) override;
  std::uint64_t wal_len() const override { return wal_.entry_count(); }
  // The manifest's tables: ids both ways, metadata and node locations.
  std::size_t memory_usage() const override;
  bool has_vec_file() const override { return vec_mmap_.is_mapped(); }
  void release_loaded_tables() override;
  std::optional<CommittedVectors> committed_vectors() const override {
    if (!vec_mmap_.is_mapped() || !vec_file_.is_open() || !vec_check_) return std::nullopt;
    return CommittedVectors{vec_file_.fd(), vec_check_->length};
  }
  StorageResult<void> checkpoint_vectors_only(const RecordSource& records, const RoaringBitmap& dirty) override;
  StorageResult<void> checkpoint_incremental(const RecordSource& records, const RoaringBitmap& dirty,
                                             const CheckpointOptions& options) override;
  StorageResult<void> checkpoint_full(const RecordSource& records, const CheckpointOptions& options) override;

  // Configuration and readers used by recovery.
  [[nodiscard]] std::optional<std::uint64_t> get_config(std::string_view key) const;
  [[nodiscard]] StorageResult<void> put_quantization_mode(std::uint64_t mode) { return put_config("quantization", mode); }
  [[nodiscard]] std::optional<std::uint64_t> get_quantization_mode() const { return get_config("quantization"); }
  // (epoch, max timestamp) the manifest covers; none without "manifest_wal_epoch".
  [[nodiscard]] std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> manifest_wal_replay_cutoff()
      const;
  [[nodiscard]] std::uint64_t wal_truncation_epoch() const { return wal_.truncation_epoch(); }
  [[nodiscard]] IoResult<std::vector<WalEntry>> pending_wal_entries() const override {
    return wal_.entries_after_checkpoint();
  }
  // Rows of the vectors file are returned only for slots of the manifest's
  // ids united with `live_slots`; rows of other slots are left absent.
  [[nodiscard]] VaskSnapshot load_persisted_snapshot_with_live_slots(
      const std::optional<RoaringBitmap>& live_slots) const;
  // The same snapshot, with the first `check->length` bytes of the vectors
  // file checked against `check` in the pass that copies the rows (one read
  // of the file), as `verify_vectors_file` would; remembers the check. The
  // open's step: on success the manifest's id map is moved into the
  // snapshot rather than copied (nothing reads it afterwards until the next
  // checkpoint replaces the manifest), so a second call finds no ids; the
  // vectors come in the row container and the metadata may come in the list
  // by slot (see `VaskSnapshot`).
  [[nodiscard]] IoResult<VaskSnapshot> load_checked_snapshot(const std::optional<RoaringBitmap>& live_slots,
                                                             const std::optional<VectorsCheck>& check);
  [[nodiscard]] IoResult<std::optional<SlimRecordsSnapshot>> load_records_snapshot() const {
    return load_records_file(records_path_);
  }
  // Whether the records file is newer than the storage file's manifest,
  // decided by the checkpoint generations both record. Files written before
  // generations existed: a records file with one beside a manifest without
  // one is newer when its epoch is at least the manifest's
  // "manifest_wal_epoch"; a records file without one is newer when its
  // modification time is not earlier than the storage file's and its epoch
  // at least the manifest's. False for a missing or damaged records file.
  [[nodiscard]] bool records_newer_than_vask() const;
  // The records file when it is newer than the manifest (as above), else
  // none. Errors: a damaged records file (load_records_file's texts).
  // Remembers the records file's generation, so later checkpoints write
  // larger ones.
  [[nodiscard]] IoResult<std::optional<SlimRecordsSnapshot>> load_newer_records_snapshot();
  // Checks the first `check.length` bytes of the vectors file against the
  // hash its checkpoint recorded, and remembers the check for manifest
  // rewrites that leave the file alone. Error: "<vecs path>: data
  // corruption: ..." for a missing, short or differing vectors file.
  [[nodiscard]] IoResult<void> verify_vectors_file(const VectorsCheck& check);
  // The vectors-file check the manifest records; none in files written
  // before it was kept, or without a vectors file.
  [[nodiscard]] std::optional<VectorsCheck> manifest_vectors_check() const;

  // Writes the records file: the records' ids, tombstones and metadata with
  // `dirty` and `epoch`, the next checkpoint generation and the vectors-file
  // check of the last checkpoint.
  [[nodiscard]] IoResult<void> write_records_snapshot(const std::filesystem::path& records_path,
                                                      const RecordSource& records, const RoaringBitmap& dirty,
                                                      std::uint64_t epoch);
  // Rewrites the storage file with the records and blobs, then empties the log.
  [[nodiscard]] IoResult<void> write_vask_manifest(const RecordSource& records, const CheckpointOptions& options);

  // Adds slots to those the records file must carry (recovery seeds this
  // with the dirty slots of a records file it used).
  void seed_accumulated_dirty(const RoaringBitmap& slots) { accumulated_dirty_ |= slots; }

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const std::filesystem::path& vec_path() const { return vec_path_; }
  [[nodiscard]] const std::filesystem::path& records_path() const { return records_path_; }
  [[nodiscard]] const VaskHeader& header() const { return header_; }
  // The manifest as read or last written. After `open` its `index_to_id`
  // and `metadata` maps are empty until the next manifest rewrite: their
  // sections are read in place from the mapped file
  // (`manifest_reverse_slot_bound`, the snapshot loads).
  [[nodiscard]] const VaskManifest& manifest() const { return manifest_; }
  // 1 + the highest slot of the manifest's reverse id map; 0 when empty.
  [[nodiscard]] std::uint64_t manifest_reverse_slot_bound() const;
  [[nodiscard]] const absl::flat_hash_map<std::string, std::uint64_t>& config() const { return config_; }
  [[nodiscard]] const std::optional<Bytes>& hnsw_index_bytes() const { return hnsw_index_bytes_; }
  [[nodiscard]] const RoaringBitmap& accumulated_dirty() const { return accumulated_dirty_; }
  [[nodiscard]] const Wal& wal() const { return wal_; }
  [[nodiscard]] Wal& wal() { return wal_; }
  [[nodiscard]] bool has_storage_file() const { return file_.is_open(); }
  [[nodiscard]] bool is_mapped() const { return mmap_.is_mapped(); }

  // Lowers the manifest size limit (2^32 - 1 bytes) so tests can reach it.
  void set_manifest_limit_for_testing(std::uint64_t limit) { manifest_limit_ = limit; }

 private:
  explicit VaskFile(Wal wal) : wal_(std::move(wal)) {}

  struct RewriteOutcome {
    bool committed = false;
  };
  IoResult<void> rewrite(const RecordSource& records, const CheckpointOptions& options,
                         std::optional<std::uint64_t> vec_install_seq, std::optional<VectorsCheck> vec_check,
                         RewriteOutcome& outcome);
  // Reserves and patches the rows, syncs them, and returns the check of the
  // first `slot_count` rows.
  IoResult<VectorsCheck> patch_dirty_rows(const RecordSource& records, const RoaringBitmap& dirty);
  IoResult<void> empty_vectors_file();
  // Everything but the id map, which each caller takes in its own way.
  // Rows of the vectors file go into a row container with `into_rows`,
  // else into per-slot vectors.
  [[nodiscard]] IoResult<void> load_snapshot(const std::optional<RoaringBitmap>& live_slots,
                                             const std::optional<VectorsCheck>& check, bool into_rows,
                                             VaskSnapshot& snap) const;
  [[nodiscard]] IoResult<void> check_vectors_file_length(const VectorsCheck& check) const;
  [[nodiscard]] IoResult<void> hash_matches(const VectorsCheck& check) const;
  [[nodiscard]] IoError vectors_damaged() const;
  [[nodiscard]] bool is_newer_than_manifest(const SlimRecordsSnapshot& slim) const;
  StorageResult<void> append_entry(WalEntryType type, std::vector<std::uint8_t> payload);
  [[nodiscard]] std::filesystem::path vec_install_path(std::uint64_t seq) const;
  void finish_vectors_install();

  std::filesystem::path path_;
  // Holds the storage file's lock; declared before everything it guards so
  // that it is released last.
  File lock_;
  File file_;
  Mapping mmap_;
  VaskHeader header_;
  absl::flat_hash_map<std::string, std::uint64_t> config_;
  Wal wal_;
  std::optional<Bytes> hnsw_index_bytes_;
  VaskManifest manifest_;
  // The reverse-id and metadata sections of the manifest that `open` read,
  // borrowed from `mmap_`; none once a rewrite has filled the maps (before
  // it unmaps the file) or replaced the manifest.
  std::optional<DeferredRecordSections> deferred_records_;
  Mapping vec_mmap_;
  File vec_file_;
  std::filesystem::path vec_path_;
  std::filesystem::path records_path_;
  RoaringBitmap accumulated_dirty_;
  std::uint64_t vec_install_seq_ = 0;
  // The largest checkpoint generation read or written; each checkpoint
  // writes the next one.
  std::uint64_t checkpoint_generation_ = 0;
  // The vectors-file check of the last checkpoint read or written; none
  // when unknown (files written before it was kept), which a manifest
  // rewrite that leaves the vectors file alone then records as unchecked.
  std::optional<VectorsCheck> vec_check_;
  std::uint64_t manifest_limit_ = 0xFFFFFFFFull;
};

}  // namespace quorvex::vask
