// The open sequence of an existing (or just created) storage file: records
// from the storage file or the records file, the log replayed over them,
// the vector index mapped or rebuilt, then the ancillary indexes.
#include <memory>

#include "src/vask/vask_file.h"
#include "src/vector/store/recovery.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

namespace {

std::size_t or_default(std::size_t value, std::size_t fallback) { return value == 0 ? fallback : value; }

}  // namespace

StoreResult<std::unique_ptr<VectorStore>> VectorStore::open_from_file(
    const std::filesystem::path& path, vask::VaskFile file) {
  ASSIGN_OR_RETURN(RecoveryContext context, load_recovery_context(file));

  Settings settings;
  settings.dimensions = static_cast<std::uint32_t>(std::min<std::size_t>(context.dimensions, 0xFFFFFFFFu));
  settings.m = or_default(context.hnsw_params.m, 16);
  settings.ef_construction = or_default(context.hnsw_params.ef_construction, 100);
  settings.ef_search = or_default(context.ef_search, 100);
  settings.quantization = context.quantization;
  settings.rescore = context.quantization;
  settings.metric = context.distance_metric;
  auto store = std::unique_ptr<VectorStore>(new VectorStore(settings, &context.snapshot));

  // The storage handle and path are in place before any index is built, so
  // every manager created from here on gets the store's id and generation
  // floors.
  store->index_.set_stored_generation(file.get_config("segments_generation").value_or(0));
  auto owned = std::make_unique<vask::VaskFile>(std::move(file));
  vask::VaskFile& vask_file = *owned;
  store->storage_ = std::make_shared<StorageCell>(std::move(owned));
  store->storage_path_ = path;

  ASSIGN_OR_RETURN(const WalReplayResult replay,
                   replay_wal_into_records(store->records_, vask_file, context.slim_wal_epoch,
                                           context.slim_snapshot_loaded));
  // A records file written under the log's current epoch holds the whole
  // log (a checkpoint stopped before it moved the epoch on). Entries
  // appended under that epoch would never be replayed, so the log moves
  // past it before this session writes anything.
  if (context.slim_snapshot_loaded && vask_file.wal_truncation_epoch() <= context.slim_wal_epoch) {
    if (auto advanced = vask_file.wal().advance_epoch_past(context.slim_wal_epoch); !advanced) {
      return make_error(StoreError(advanced.error()));
    }
  }
  TRY(store->initialize_segments(context, replay));
  TRY(store->initialize_ancillary_indexes(path, context, replay));
  return store;
}

}  // namespace quorvex::store
