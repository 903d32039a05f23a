// `StoreParts`: everything one `VectorStore` owns, each part behind the lock
// named beside it (the order those locks are taken in: vector_store.h). The
// store is built on it privately, so its methods and its friends (the open
// sequence, the in-memory build) reach the parts by name and no one else
// reaches them at all.
//
// The records, the vector index and each optional structure guard
// themselves (record_store.h and the owners' headers: index_cell.h,
// sparse_cell.h, edge_cell.h, multivec_cell.h, text_cell.h). The metadata
// index is guarded by `metadata_mutex_`; the storage handle by its cell's
// lock. The storage path, the multi-vector encoder and the checkpoint
// threshold are set before the store is shared and only read after; the
// settings state their own rule (index_settings.h); the flags are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "src/vector/metadata/metadata_index.h"
#include "src/vector/muvera/encoder.h"
#include "src/vector/store/beside_worker.h"
#include "src/vector/store/edge_cell.h"
#include "src/vector/store/filter_match_cache.h"
#include "src/vector/store/index_cell.h"
#include "src/vector/store/index_settings.h"
#include "src/vector/store/multivec_cell.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/sparse_cell.h"
#include "src/vector/store/store_types.h"
#include "src/vector/store/text_cell.h"

namespace quorvex::vask {
struct VaskSnapshot;
}  // namespace quorvex::vask

namespace quorvex::store {

struct StoreParts {
  // With a snapshot, the records are those recovered from it, taking its
  // vectors and metadata (`build_initial_records`).
  explicit StoreParts(const StoreSettings& settings, vask::VaskSnapshot* snapshot);
  StoreParts(const StoreParts&) = delete;
  StoreParts& operator=(const StoreParts&) = delete;

  RecordStore records_;
  IndexCell index_;
  mutable std::shared_mutex metadata_mutex_;
  metadata::MetadataIndex metadata_index_;
  // The live slots of recent filters; its own lock, taken while `metadata_mutex_` is held at least shared.
  mutable FilterMatchCache filter_matches_;
  std::shared_ptr<StorageCell> storage_;
  std::optional<std::filesystem::path> storage_path_;
  // Plans a single write's graph insert while its log entry syncs (`log_beside`); its own lock.
  BesideWorker sync_companion_;
  TextCell text_;
  // Present exactly on multi-vector stores; immutable once set.
  std::optional<muvera::MuveraEncoder> muvera_encoder_;
  MultiVecCell multivec_;
  IndexSettings settings_;
  std::uint64_t checkpoint_threshold_ = WAL_CHECKPOINT_THRESHOLD;
  SparseCell sparse_;
  EdgeCell edges_;
  // Set by a compaction, cleared by the next committed full checkpoint: until a rewrite commits,
  // checkpoints write a new vectors file rather than patch the renumbered rows the manifest still maps.
  std::atomic<bool> renumbered_{false};
  std::atomic<bool> fail_compaction_build_{false};
  // What the last successful flush wrote beside the records: the storage header's parameters and which optional
  // structures exist. None before the first flush, after a failed one and after a checkpoint that wrote the
  // vectors alone. Changed under write_lock_ (exclusive, or shared by the caller-serialised writers).
  struct FlushedState {
    std::size_t m = 0;
    std::size_t ef_construction = 0;
    std::size_t ef_search = 0;
    distance::Metric metric = distance::Metric::L2;
    std::uint32_t dimensions = 0;
    bool sparse = false;
    bool edges = false;

    friend bool operator==(const FlushedState&, const FlushedState&) = default;
  };
  std::optional<FlushedState> flushed_state_;
  // Taken shared by record writers, exclusively by flush, compaction, optimize, merge and the lazy index build.
  mutable std::shared_mutex write_lock_;
};

}  // namespace quorvex::store
