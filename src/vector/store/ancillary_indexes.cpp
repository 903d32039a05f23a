// The structures kept beside the records, restored at open after the
// vector index: the text index, the metadata index, then the multi-vector,
// sparse and edge structures. Each step restores one structure; the first
// error fails the open, and the caller drops everything built so far.
#include <mutex>

#include "src/vector/store/recovery.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

// The text, metadata, multi-vector, sparse and edge structures, in that
// order; the first error fails the open.
StoreResult<void> VectorStore::initialize_ancillary_indexes(const std::filesystem::path& path,
                                                            const RecoveryContext& context,
                                                            const WalReplayResult& replay) {
  TRY(text_.restore(storage_paths(path).text_index));
  restore_metadata_index(context, replay);
  TRY(restore_multi_vector(context, replay));
  TRY(sparse_.restore(context, replay, records_));
  TRY(edges_.restore(context, replay));
  return {};
}

void VectorStore::restore_metadata_index(const RecoveryContext& context, const WalReplayResult& replay) {
  // The blob describes the slots of the last full or incremental checkpoint.
  // Records taken from the newer records file, or changed by the replay, sit
  // at slots it does not know, and filters answered from its bitmaps would
  // miss them: the index is then rebuilt from the live records.
  const bool blob_current = !context.slim_snapshot_loaded && replay.applied_record_entries == 0;
  if (blob_current && context.snapshot.metadata_index_bytes.has_value()) {
    auto decoded = metadata::MetadataIndex::from_bytes(*context.snapshot.metadata_index_bytes);
    if (decoded) {
      std::unique_lock lock(metadata_mutex_);
      metadata_index_ = std::move(*decoded);
      return;
    }
  }
  metadata::MetadataIndex rebuilt;
  const RoaringBitmap deleted = records_.deleted_bitmap();
  for (const auto& [slot, metadata] : records_.iter_metadata()) {
    if (!deleted.contains(slot)) rebuilt.index_json(slot, metadata);
  }
  std::unique_lock lock(metadata_mutex_);
  metadata_index_ = std::move(rebuilt);
}

}  // namespace quorvex::store
