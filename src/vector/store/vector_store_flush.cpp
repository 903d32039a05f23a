// Flush and the automatic log checkpoint of `VectorStore`.
//
// A flush commits the text index's queued changes, freezes and saves the
// vector index's segment set, records its generation as
// "segments_generation", refreshes the storage file's header parameters,
// serialises the metadata index and writes an incremental (vectors file
// mapped) or full checkpoint. The text goes first because the checkpoint
// empties the log, and recovery re-applies the log's text changes only while
// the log still holds them. The dirty-slot set taken for a checkpoint is put
// back whenever the blobs or the checkpoint fail, so the next flush writes
// those slots again. A flush with nothing pending (no queued text change,
// dirty slot, log entry, unsaved segment set or changed header parameter)
// writes nothing.
#include <mutex>
#include <string_view>

#include "src/common/heap_footprint.h"
#include "src/vask/record_source.h"
#include "src/vector/store/failpoints.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

namespace {

// Step 06's refusal of a snapshot that the records-file reader would
// ignore; the full flush, which writes no records file, still works then.
constexpr std::string_view RECORDS_LIMIT_PREFIX = "Records snapshot exceeds the records file limits";

// A checkpoint of at least this many rows hands the buffers it freed (the
// blobs, the segment file's staging, the snapshots' tables) back to the
// system afterwards; a smaller one's are not worth a walk over the heap.
constexpr std::uint64_t LARGE_CHECKPOINT = 4096;

// Whether tombstones have grown past `threshold` of all slots, in f32: one
// in four (exactly 0.25) does not compact, two in seven does.
bool tombstones_exceed(std::uint32_t deleted, std::uint32_t slots, float threshold) {
  if (deleted == 0) return false;
  const float ratio = slots == 0 ? 0.0f : static_cast<float>(deleted) / static_cast<float>(slots);
  return ratio > threshold;
}

}  // namespace

StoreResult<void> VectorStore::flush() {
  std::unique_lock write_guard(write_lock_);
  const float threshold = settings_.auto_compact_threshold();
  if (tombstones_exceed(records_.deleted_count(), records_.slot_count(), threshold)) {
    // A failed compaction leaves the store as it was; nothing is persisted.
    TRY(compact_locked());
  }
  // With nothing changed since the last flush (or since an open that found
  // its files complete) the files already hold what this one would write,
  // so none is touched and the text index is not reloaded.
  if (!flush_pending_locked()) return {};
  return flush_internal(false);
}

VectorStore::FlushedState VectorStore::current_flushed_state() const {
  return FlushedState{settings_.m.load(),    settings_.ef_construction.load(), settings_.ef_search.load(),
                      settings_.metric,      records_.dimensions(),            sparse_.has_index(),
                      edges_.has_store()};
}

bool VectorStore::flush_pending_locked() const {
  if (text_.has_undurable() || records_.has_dirty_slots() || index_.has_unsaved_changes()) return true;
  if (!flushed_state_.has_value() || *flushed_state_ != current_flushed_state()) return true;
  if (storage_) {
    std::shared_lock lock(storage_->lock);
    if (storage_->backend->wal_len() != 0) return true;
  }
  return false;
}

void VectorStore::update_storage_header_locked(vask::StorageBackend& backend) const {
  // Failures here are ignored: the checkpoint that follows carries the
  // records either way, and the next flush tries the header again.
  if (const std::uint32_t dimensions = records_.dimensions(); dimensions != 0) {
    (void)backend.set_dimensions(dimensions);
  }
  (void)backend.set_hnsw_params(settings_.m.load(), settings_.ef_construction.load(),
                                settings_.ef_search.load());
  (void)backend.set_metric(settings_.metric);
}

StoreResult<void> VectorStore::flush_internal(bool skip_segments) {
  flushed_state_.reset();
  // The text first: the checkpoint below empties the log, and a text change
  // not yet committed could then no longer be re-applied after a crash.
  TRY(text_.commit());
  // Read before the storage lock, which the text lock precedes.
  const std::optional<std::uint64_t> text_commit = text_.commit_stamp();
  const FlushedState state = current_flushed_state();
  if (!skip_segments) TRY(index_.save(storage_path_, storage_));
  QUORVEX_FAILPOINT("flush.segments_saved");
  std::uint64_t rows_written = 0;
  if (storage_) {
    std::unique_lock storage_lock(storage_->lock);
    vask::StorageBackend& backend = *storage_->backend;
    if (skip_segments) {
      // This checkpoint commits records the saved segment set lacks, while
      // the stored generation would still match that set's manifest; the
      // next open would then adopt the set and miss them. No save ever
      // writes generation 0, so the set is rebuilt instead.
      TRY(backend.put_config("segments_generation", 0));
    }
    update_storage_header_locked(backend);
    if (text_commit.has_value()) TRY(backend.put_config(TEXT_INDEX_COMMIT_CONFIG_KEY, *text_commit));

    RoaringBitmap dirty = records_.take_dirty_slots();
    Result<std::vector<std::uint8_t>, IoError> metadata_bytes = [&] {
      std::shared_lock lock(metadata_mutex_);
      return metadata_index_.to_bytes();
    }();
    if (!metadata_bytes) {
      records_.restore_dirty_slots(dirty);
      return make_error(StoreError(metadata_bytes.error()));
    }
    vask::CheckpointOptions options;
    options.metadata_index_bytes = std::span<const std::uint8_t>(*metadata_bytes);
    const std::optional<MultiVecBlobs> multivec =
        muvera_encoder_ ? multivec_.blobs(*muvera_encoder_) : std::nullopt;
    if (multivec) {
      options.multivec_bytes = std::span<const std::uint8_t>(multivec->values);
      options.multivec_offsets = std::span<const std::uint8_t>(multivec->offsets);
      options.multivec_config = multivec->config;
    }
    StoreResult<std::optional<std::vector<std::uint8_t>>> sparse_bytes = sparse_.blob();
    if (!sparse_bytes) {
      records_.restore_dirty_slots(dirty);
      return make_error(sparse_bytes.error());
    }
    if (sparse_bytes->has_value()) {
      options.sparse_index_bytes = std::span<const std::uint8_t>(**sparse_bytes);
    }
    StoreResult<std::optional<std::vector<std::uint8_t>>> edge_bytes = edges_.blob();
    if (!edge_bytes) {
      records_.restore_dirty_slots(dirty);
      return make_error(edge_bytes.error());
    }
    if (edge_bytes->has_value()) {
      options.edge_store_bytes = std::span<const std::uint8_t>(**edge_bytes);
    }

    const vask::RecordSourceRef<RecordStore> source(records_);
    // After a compaction the committed manifest still reads the old rows:
    // patching renumbered rows in place would hand records other records'
    // vectors if the process died before the manifest commits.
    const bool full = renumbered_.load() || !backend.has_vec_file();
    auto written = full ? backend.checkpoint_full(source, options)
                        : backend.checkpoint_incremental(source, dirty, options);
    if (!written) {
      records_.restore_dirty_slots(dirty);
      return make_error(StoreError(written.error()));
    }
    if (full) renumbered_.store(false);
    shed_checkpointed_memory_locked(backend);
    rows_written = full ? records_.slot_count() : dirty.cardinality();
    QUORVEX_FAILPOINT("flush.checkpointed");
  }
  // The checkpoint's buffers are freed by now, at the end of its scope.
  if (rows_written >= LARGE_CHECKPOINT) release_free_heap();
  // A checkpoint without the segment step leaves the segment set to the next flush.
  if (!skip_segments) flushed_state_ = state;
  return {};
}

void VectorStore::shed_checkpointed_memory_locked(vask::StorageBackend& backend) {
  // The records hold every id and metadata value themselves.
  backend.release_loaded_tables();
  // Rows only where the graph holds codes: it then reads float rows only to
  // rescore a few candidates and for reads of whole records, so the rows
  // can stay on disk. A float graph walks the rows themselves and keeps
  // them in memory.
  if (!settings_.quantization.load()) return;
  if (const auto committed = backend.committed_vectors()) {
    (void)records_.serve_rows_from_file(committed->fd, committed->length);
  }
}

StoreResult<void> VectorStore::checkpoint_wal_locked() {
  // As in `flush_internal`: the text changes the log covers are committed
  // before the log is emptied.
  TRY(text_.commit());
  bool has_vec_file = false;
  if (storage_) {
    std::shared_lock lock(storage_->lock);
    has_vec_file = storage_->backend->has_vec_file();
  }
  // Sparse vectors, multi-vector tokens and edges live only in the blobs of
  // a full or incremental checkpoint; while none of them exists in this
  // store, the dense rows are all that changed.
  if (!has_vec_file) return flush_internal(true);
  if (sparse_.has_vectors()) return flush_internal(false);
  // Any edge store, even an emptied one: the vectors-only checkpoint drops
  // the log's DeleteEdge entries while the stored blob keeps those edges,
  // which would come back at the next open.
  if (has_edge_store()) return flush_internal(false);
  // Rows may not be patched in place until a full checkpoint has committed
  // the renumbering.
  if (renumbered_.load()) return flush_internal(false);
  if (multivec_.has_documents()) return flush_internal(false);

  RoaringBitmap dirty = records_.take_dirty_slots();
  if (dirty.is_empty()) return {};
  if (!storage_) return {};
  // The blobs and the header are left to the next flush, which must not be skipped.
  flushed_state_.reset();
  bool refused_for_limit = false;
  {
    std::unique_lock lock(storage_->lock);
    const vask::RecordSourceRef<RecordStore> source(records_);
    auto written = storage_->backend->checkpoint_vectors_only(source, dirty);
    if (written) shed_checkpointed_memory_locked(*storage_->backend);
    if (!written) {
      records_.restore_dirty_slots(dirty);
      if (!written.error().message.starts_with(RECORDS_LIMIT_PREFIX)) {
        return make_error(StoreError(written.error()));
      }
      refused_for_limit = true;
    }
  }
  if (refused_for_limit) return flush_internal(false);
  if (dirty.cardinality() >= LARGE_CHECKPOINT) release_free_heap();
  return {};
}

}  // namespace quorvex::store
