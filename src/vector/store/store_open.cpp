// The storage file's side of the open sequence: an existing file opened or
// a new one created, the dimensions fixed, and the recovery of an opened
// file: records from the storage file or the records file, the log replayed
// over them, the vector index mapped or rebuilt, then the ancillary indexes.
#include "src/vector/store/store_open.h"
#include "src/vector/store/storage_paths.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "src/common/heap_footprint.h"
#include "src/common/task_fence.h"

namespace quorvex::store {

namespace {

std::size_t or_default(std::size_t value, std::size_t fallback) { return value == 0 ? fallback : value; }

// Records from which on the open hands its freed heap back to the system.
constexpr std::size_t LARGE_OPEN = 4096;

}  // namespace

StoreResult<std::unique_ptr<VectorStore>> StoreOpening::open_from_file(
    const std::filesystem::path& path, vask::VaskFile file, const TextIndexFactoryPtr& text_index_factory) {
  StoreResult<std::unique_ptr<VectorStore>> store = recover_from_file(path, std::move(file), text_index_factory);
  // The recovery's transient buffers (the snapshot's tables, the log's
  // entries, the decoded metadata, the pool threads' scratch) are freed by
  // now, scattered through the heap arenas, where the allocator would keep
  // them resident for the rest of the process: a reopened store held more
  // than the same store built in the process.
  if (store.has_value() && (*store)->records_.slot_count() >= LARGE_OPEN) release_free_heap();
  return store;
}

StoreResult<std::unique_ptr<VectorStore>> StoreOpening::recover_from_file(
    const std::filesystem::path& path, vask::VaskFile file, const TextIndexFactoryPtr& text_index_factory) {
  ASSIGN_OR_RETURN(RecoveryContext context, load_recovery_context(file));
  // The saved metadata index is decoded on the pool while this thread builds
  // the records, replays the log and maps the vector index: it was a fifth
  // of the open of a large store with metadata. Whether the blob is still
  // current is known only after the replay, so the decoded index may be
  // discarded. The region is isolated and always waited for.
  std::optional<metadata::MetadataIndex> decoded_metadata;
  // The task throws nothing (its failure is kept here), so that the wait
  // in the destructor below cannot throw.
  std::exception_ptr decode_failure;
  tbb::task_group decoding;
  TaskFence fence;
  fence.publish();
  struct WaitForDecode {
    tbb::task_group& group;
    const TaskFence& fence;
    ~WaitForDecode() {
      group.wait();
      fence.collect();
    }
  };
  const auto& blob = context.snapshot.metadata_index_bytes;
  return tbb::this_task_arena::isolate([&]() -> StoreResult<std::unique_ptr<VectorStore>> {
    WaitForDecode waited{decoding, fence};
    if (!context.slim_snapshot_loaded && blob.has_value()) {
      decoding.run([&]() noexcept {
        const TaskFenceScope scope(fence);
        try {
          if (auto decoded = metadata::MetadataIndex::from_bytes(*blob)) decoded_metadata = std::move(*decoded);
        } catch (...) {
          decode_failure = std::current_exception();
        }
      });
    }
    return open_from_context(
        path, std::move(file), context,
        [&]() -> std::optional<metadata::MetadataIndex> {
          decoding.wait();
          fence.collect();
          if (decode_failure) std::rethrow_exception(decode_failure);
          return std::move(decoded_metadata);
        },
        text_index_factory);
  });
}

StoreResult<std::unique_ptr<VectorStore>> StoreOpening::open_from_context(
    const std::filesystem::path& path, vask::VaskFile file, RecoveryContext& context,
    const DecodedMetadataIndex& decoded_metadata, const TextIndexFactoryPtr& text_index_factory) {

  StoreSettings settings;
  settings.dimensions = static_cast<std::uint32_t>(std::min<std::size_t>(context.dimensions, 0xFFFFFFFFu));
  settings.m = or_default(context.hnsw_params.m, 16);
  settings.ef_construction = or_default(context.hnsw_params.ef_construction, 100);
  settings.ef_search = or_default(context.ef_search, 100);
  settings.quantization = context.quantization;
  settings.rescore = context.quantization;
  settings.metric = context.distance_metric;
  settings.text_index_factory = text_index_factory;
  auto store = std::unique_ptr<VectorStore>(new VectorStore(settings, &context.snapshot));

  // The storage handle and path are in place before any index is built, so
  // every manager created from here on gets the store's id and generation
  // floors.
  store->index_.set_stored_generation(file.get_config("segments_generation").value_or(0));
  auto owned = std::make_unique<vask::VaskFile>(std::move(file));
  vask::VaskFile& vask_file = *owned;
  store->storage_ = std::make_shared<StorageCell>(std::move(owned));
  store->text_.set_log(store->storage_);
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
  // Before the graph is built: which records hold only a sparse vector
  // decides which of them the graph leaves out.
  TRY(store->sparse_.restore(context, replay, store->records_));
  TRY(initialize_segments(*store, context, replay));
  TRY(initialize_ancillary_indexes(*store, path, context, replay, decoded_metadata));
  {
    std::unique_lock lock(store->storage_->lock);
    store->shed_checkpointed_memory_locked(*store->storage_->backend);
  }
  // A store that opened onto exactly what its storage file holds (no newer
  // records file, nothing in the log, the header's own parameters) gives
  // its first flush nothing to write unless something changes: an open that
  // is only searched and closed leaves every file as it was.
  const bool header_complete =
      context.hnsw_params.m != 0 && context.hnsw_params.ef_construction != 0 && context.ef_search != 0;
  if (!context.slim_snapshot_loaded && replay.applied_record_entries == 0 && vask_file.wal_len() == 0 &&
      header_complete && context.dimensions == store->records_.dimensions()) {
    store->flushed_state_ = store->current_flushed_state();
  }
  return store;
}

StoreResult<std::unique_ptr<VectorStore>> StoreOpening::open_existing(
    const std::filesystem::path& path, const TextIndexFactoryPtr& text_index_factory) {
  ASSIGN_OR_RETURN(vask::VaskFile file, vask::VaskFile::open(path));
  return open_from_file(path, std::move(file), text_index_factory);
}

StoreResult<void> StoreOpening::fix_dimensions_on_open(VectorStore& store, std::size_t dimensions) {
  if (store.records_.dimensions() != 0) return {};
  store.records_.set_dimensions(static_cast<std::uint32_t>(
      std::min<std::size_t>(dimensions, std::numeric_limits<std::uint32_t>::max())));
  if (store.storage_) {
    std::unique_lock lock(store.storage_->lock);
    TRY(store.storage_->backend->put_config("dimensions", dimensions));
  }
  return {};
}

namespace {

// Dimensions beyond 32 bits are not cut to their low bits: the file starts
// with none, and the configuration write refuses the value.
std::uint32_t header_dimensions(const VectorStoreOptions& options) {
  constexpr std::size_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
  return options.dimensions > U32_MAX ? 0 : static_cast<std::uint32_t>(options.dimensions);
}

// A new storage file with the dimensions and quantization the options give.
StoreResult<vask::VaskFile> create_storage_file(const std::filesystem::path& path, const VectorStoreOptions& options) {
  ASSIGN_OR_RETURN(vask::VaskFile file, vask::VaskFile::create(path, header_dimensions(options)));
  if (options.dimensions != 0) TRY(file.put_config("dimensions", options.dimensions));
  if (options.quantization) TRY(file.put_config("quantization", 1));
  return file;
}

}  // namespace

StoreResult<std::unique_ptr<VectorStore>> StoreOpening::recover_lost_storage_file(
    const std::filesystem::path& path, const VectorStoreOptions& options) {
  const StoragePaths paths = storage_paths(path);
  TRY(refuse_text_index_without_storage_file(paths.text_index, paths.storage_file));
  ASSIGN_OR_RETURN(vask::VaskFile file, create_storage_file(path, options));
  // The recovery reads the store's settings from the header: without these
  // the replayed records would be searched under the defaults.
  (void)file.set_metric(options.metric.value_or(Metric::L2));
  (void)file.set_hnsw_params(options.m.value_or(16), options.ef_construction.value_or(100),
                             options.ef_search.value_or(100));
  return open_from_file(path, std::move(file), options.text_index_factory);
}

StoreResult<std::unique_ptr<VectorStore>> StoreOpening::create_new(
    const std::filesystem::path& path, const VectorStoreOptions& options) {
  // A storage file left behind would reopen as a store without text search.
  if (options.text_search_config.has_value() && !options.text_index_factory) {
    return make_error(missing_text_index_factory());
  }
  ASSIGN_OR_RETURN(vask::VaskFile file, create_storage_file(path, options));
  std::unique_ptr<TextIndex> text_index;
  if (options.text_search_config.has_value()) {
    ASSIGN_OR_RETURN(text_index, open_text_index(options.text_index_factory, storage_paths(path).text_index,
                                                 *options.text_search_config));
    TRY(file.put_config(TEXT_INDEX_CONFIG_KEY, 1));
    TRY(file.put_config(TEXT_INDEX_COMMIT_CONFIG_KEY, text_index->commit_stamp()));
  }

  StoreSettings settings;
  settings.dimensions = header_dimensions(options);
  settings.m = options.m.value_or(16);
  settings.ef_construction = options.ef_construction.value_or(100);
  settings.ef_search = options.ef_search.value_or(100);
  settings.quantization = options.quantization;
  settings.metric = options.metric.value_or(Metric::L2);
  settings.rescore = options.rescore.value_or(options.quantization);
  settings.oversample = options.oversample.value_or(3.0f);
  settings.max_memory_bytes = options.max_memory_bytes;
  settings.text_search_config = options.text_search_config;
  settings.text_index_factory = options.text_index_factory;
  auto store = std::unique_ptr<VectorStore>(new VectorStore(settings));
  store->text_.set_index(std::move(text_index));
  store->index_.set_stored_generation(file.get_config("segments_generation").value_or(0));
  store->storage_ = std::make_shared<StorageCell>(std::make_unique<vask::VaskFile>(std::move(file)));
  store->text_.set_log(store->storage_);
  store->storage_path_ = path;
  return store;
}

}  // namespace quorvex::store
