// `StoreOpening`: the open sequence of a store on disk. `VectorStore::open`
// and its variants call it; as the store's friend, each step fills in the
// parts of the store it restores:
//   - `open_existing` / `create_new`: the storage file opened, or made with a
//     new store's options (nothing recovered);
//   - `open_from_file` (store_open.cpp): the records from the storage file or
//     the records file, the log replayed over them, and the sparse index
//     (which records hold only a sparse vector decides what the graph
//     leaves out), then
//   - `initialize_segments` (segment_init.cpp): the vector index mapped from
//     the saved segment set or rebuilt, then
//   - `initialize_ancillary_indexes` (ancillary_indexes.cpp): the text,
//     metadata, multi-vector and edge structures, in that order.
//
// The store is not yet shared: no lock is needed, and an error drops the
// store, which closes the file and its lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>

#include "src/common/store_error.h"
#include "src/vask/vask_file.h"
#include "src/vector/store/recovery.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

class StoreOpening {
 public:
  // Opens the storage file that exists for `path` and recovers the store from it. Every step that
  // opens the store's text index does so through `text_index_factory`.
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> open_existing(
      const std::filesystem::path& path, const TextIndexFactoryPtr& text_index_factory);
  // Opens the store from an opened storage file; a large one then hands the heap its recovery freed
  // back to the system.
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> open_from_file(
      const std::filesystem::path& path, vask::VaskFile file, const TextIndexFactoryPtr& text_index_factory);
  // `open_from_file` before the heap is handed back.
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> recover_from_file(
      const std::filesystem::path& path, vask::VaskFile file, const TextIndexFactoryPtr& text_index_factory);
  // Asked at most once, after the log is replayed: the saved metadata index decoded, or nothing when the
  // storage file holds none or a damaged one.
  using DecodedMetadataIndex = std::function<std::optional<metadata::MetadataIndex>()>;
  // The steps of `open_from_file` after its recovery context is read.
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> open_from_context(
      const std::filesystem::path& path, vask::VaskFile file, RecoveryContext& context,
      const DecodedMetadataIndex& decoded_metadata, const TextIndexFactoryPtr& text_index_factory);
  // A new storage file with `options` (the dimensions and quantization recorded), and its empty store.
  // A text configuration without a text index factory fails before any file is made.
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> create_new(const std::filesystem::path& path,
                                                                            const VectorStoreOptions& options);
  // A storage file lost beside a log that still holds writes: a new one is made with the settings of
  // `options` (the metric, graph parameters, dimensions and quantization the lost file held went with
  // it) and the log is replayed into it. A text index left beside the lost file is refused, as by
  // `refuse_text_index_without_storage_file`.
  [[nodiscard]] static StoreResult<std::unique_ptr<VectorStore>> recover_lost_storage_file(
      const std::filesystem::path& path, const VectorStoreOptions& options);
  // Fixes the dimensions of a store that has none and records them under "dimensions".
  [[nodiscard]] static StoreResult<void> fix_dimensions_on_open(VectorStore& store, std::size_t dimensions);

  // Maps the saved segment set when it describes exactly the recovered records (topping it up with the
  // newer slots), else rebuilds the index from the live records. Errors: "Failed to insert WAL delta
  // vector: {}", "Segment build failed: {}".
  [[nodiscard]] static StoreResult<void> initialize_segments(VectorStore& store, const RecoveryContext& context,
                                                             const WalReplayResult& replay);
  // The text (with the replayed log's text changes), metadata, multi-vector and edge structures, in that
  // order; the first error fails the open.
  [[nodiscard]] static StoreResult<void> initialize_ancillary_indexes(VectorStore& store,
                                                                      const std::filesystem::path& path,
                                                                      const RecoveryContext& context,
                                                                      const WalReplayResult& replay,
                                                                      const DecodedMetadataIndex& decoded_metadata);
  // Re-applies the text changes of the replayed log to a restored text index and commits them.
  [[nodiscard]] static StoreResult<void> reapply_text_changes(VectorStore& store, const WalReplayResult& replay);
  // The saved metadata index when it describes the recovered records (`decoded_metadata` gives it decoded,
  // or nothing when the blob is damaged), else one rebuilt from the live records.
  static void restore_metadata_index(VectorStore& store, const RecoveryContext& context,
                                     const WalReplayResult& replay, const DecodedMetadataIndex& decoded_metadata);
  // The token storage and encoder of a multi-vector store; other stores have none to restore.
  [[nodiscard]] static StoreResult<void> restore_multi_vector(VectorStore& store, const RecoveryContext& context,
                                                              const WalReplayResult& replay);
};

}  // namespace quorvex::store
