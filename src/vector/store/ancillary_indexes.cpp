// The structures kept beside the records, restored at open after the
// vector index: the text index, the metadata index, then the multi-vector
// and edge structures (the sparse index comes before the vector index).
// Each step restores one structure; the first
// error fails the open, and the caller drops everything built so far.
#include <mutex>

#include "src/vector/store/store_open.h"
#include "src/vector/store/storage_paths.h"

namespace quorvex::store {

StoreResult<void> StoreOpening::initialize_ancillary_indexes(VectorStore& store, const std::filesystem::path& path,
                                                             const RecoveryContext& context,
                                                             const WalReplayResult& replay,
                                                             const DecodedMetadataIndex& decoded_metadata) {
  TRY(store.text_.restore(storage_paths(path).text_index, context.text_index_recorded, context.text_index_commit));
  if (const std::optional<std::uint64_t> stamp = store.text_.commit_stamp();
      stamp.has_value() && !context.text_index_recorded) {
    // A store opened before the key existed learns it here, and the stamp
    // of this index replaces one left by any other.
    std::unique_lock lock(store.storage_->lock);
    TRY(store.storage_->backend->put_config(TEXT_INDEX_CONFIG_KEY, 1));
    TRY(store.storage_->backend->put_config(TEXT_INDEX_COMMIT_CONFIG_KEY, *stamp));
  }
  TRY(reapply_text_changes(store, replay));
  restore_metadata_index(store, context, replay, decoded_metadata);
  TRY(restore_multi_vector(store, context, replay));
  TRY(store.edges_.restore(context, replay));
  return {};
}

StoreResult<void> StoreOpening::reapply_text_changes(VectorStore& store, const WalReplayResult& replay) {
  if (!store.text_.has_index()) return {};
  return store.text_.reapply(replay.text_changes);
}

void StoreOpening::restore_metadata_index(VectorStore& store, const RecoveryContext& context,
                                          const WalReplayResult& replay,
                                          const DecodedMetadataIndex& decoded_metadata) {
  // The blob describes the slots of the last full or incremental checkpoint.
  // Records taken from the newer records file, or changed by the replay, sit
  // at slots it does not know, and filters answered from its bitmaps would
  // miss them: the index is then rebuilt from the live records.
  const bool blob_current = !context.slim_snapshot_loaded && replay.applied_record_entries == 0;
  if (blob_current && context.snapshot.metadata_index_bytes.has_value()) {
    std::optional<metadata::MetadataIndex> decoded = decoded_metadata();
    if (decoded) {
      // The bytes keep no kinds of number, which strict equality needs.
      decoded->learn_number_kinds([&](const auto& note) {
        const RoaringBitmap deleted = store.records_.deleted_bitmap();
        store.records_.for_each_metadata([&](std::uint32_t slot, const auto& metadata) {
          if (!deleted.contains(slot) && metadata.has_value()) note(*metadata);
        });
      });
      std::unique_lock lock(store.metadata_mutex_);
      store.metadata_index_ = std::move(*decoded);
      return;
    }
  }
  metadata::MetadataIndex rebuilt;
  const RoaringBitmap deleted = store.records_.deleted_bitmap();
  for (const auto& [slot, metadata] : store.records_.iter_metadata()) {
    if (!deleted.contains(slot)) rebuilt.index_json(slot, metadata);
  }
  std::unique_lock lock(store.metadata_mutex_);
  store.metadata_index_ = std::move(rebuilt);
}

// The token storage (its cell's step), then the encoder and metric.
StoreResult<void> StoreOpening::restore_multi_vector(VectorStore& store, const RecoveryContext& context,
                                                     const WalReplayResult& replay) {
  ASSIGN_OR_RETURN(std::optional<muvera::MuveraEncoder> encoder,
                   store.multivec_.restore(context, replay, store.records_));
  if (!encoder) return {};
  // Encodings are compared by inner product whatever the file recorded.
  store.settings_.metric = Metric::InnerProduct;
  store.muvera_encoder_ = std::move(encoder);
  return {};
}

}  // namespace quorvex::store
