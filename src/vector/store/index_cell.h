// `IndexCell`: the store's vector index: the optional segment manager
// (created on the first write or batch build, replaced by rebuilds and
// compaction) behind the engine lock, the view searches read, and the
// "segments_generation" the storage file holds, a floor for every new
// manager's generation.
//
// Concurrency. Searches load the published view (an atomically swapped
// `shared_ptr`) once and read it without this lock. Every change runs inside
// `with_engine_mut`, under the engine lock held exclusively, which publishes
// the manager's new view (or none) before it releases the lock, so views
// appear in the order of the engine's changes. Lock order (→: taken while
// holding): the store's write_lock_ → this lock → the mutable segment's lock
// and the storage cell's lock (a save records its generation). No writer
// takes this lock while holding a record-store lock: the index receives the
// caller's vectors. Parallel work entered while it is held (batch inserts,
// merges) runs in an isolated oneTBB arena.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>

#include "src/common/store_error.h"
#include "src/vector/hnsw/published_view.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/store/store_types.h"

namespace quorvex::store {

class IndexCell {
 public:
  using ViewPtr = hnsw::ViewPtr;

  IndexCell() = default;
  IndexCell(const IndexCell&) = delete;
  IndexCell& operator=(const IndexCell&) = delete;
  ~IndexCell() { reset(); }

  [[nodiscard]] bool has_engine() const;
  // The view searches read; null when there is no vector index.
  [[nodiscard]] ViewPtr published_view() const { return published_view_.load(); }
  // Runs f on the optional segment manager under the engine's write lock, then publishes its view (or none).
  template <class F>
  decltype(auto) with_engine_mut(F&& f) {
    std::unique_lock lock(engine_mutex_);
    unsaved_.store(true);
    struct Republish {
      IndexCell& cell;
      ~Republish() { cell.republish_locked(); }
    } republish{*this};
    return std::forward<F>(f)(engine_);
  }

  // Replaces the manager (the old one is dropped first) and publishes the new one's view.
  void install(hnsw::SegmentManager manager);
  // Inserts into the manager when there is one ("Engine insert failed: {}").
  [[nodiscard]] StoreResult<void> insert(std::span<const float> vector, std::uint32_t slot);
  // The graph work of inserting `vector` done ahead, under the engine lock held shared, so it can run beside
  // searches and beside the write's log sync (hnsw::plan_insert); it changes nothing. None without a manager, when
  // the mutable segment is full or its graph is not planned, or on any failure: the insert then reports it.
  // `share` as for hnsw::plan_insert.
  [[nodiscard]] std::optional<hnsw::MutableInsertPlan> plan_insert(std::span<const float> vector,
                                                                   hnsw::InsertPlanShare* share = nullptr) const;
  // `insert`, writing `plan` when it still fits the mutable segment; the same index results either way.
  [[nodiscard]] StoreResult<void> insert(std::span<const float> vector, std::uint32_t slot,
                                         const hnsw::MutableInsertPlan& plan);
  // Freezes the mutable segment when the index uses more than `limit` bytes and the segment holds any vector.
  void relieve_memory_pressure(std::size_t limit);
  // Drops the manager, which joins its merge thread: the store does so before the storage handle it shares.
  void reset();

  // The storage handle of the current manager, when there is one.
  void set_storage(const std::shared_ptr<StorageCell>& storage);
  [[nodiscard]] std::uint64_t stored_generation() const { return stored_generation_.load(); }
  void set_stored_generation(std::uint64_t generation) { stored_generation_.store(generation); }
  // Pending-merge directory (from the store's path, when it has one), storage handle and generation floor of a
  // manager the store just created.
  void attach(hnsw::SegmentManager& manager, const std::optional<std::filesystem::path>& store_path,
              const std::shared_ptr<StorageCell>& storage) const;
  // Freezes the mutable segment, then, for a store with a path, saves the segment set to "<path>.segments" and
  // records its generation as "segments_generation" in the storage file. Nothing without a manager.
  [[nodiscard]] StoreResult<void> save(const std::optional<std::filesystem::path>& store_path,
                                       const std::shared_ptr<StorageCell>& storage);
  // Whether the manager may have changed since the last successful `save` (any `with_engine_mut` counts).
  [[nodiscard]] bool has_unsaved_changes() const { return unsaved_.load(); }
  // Records that the installed manager is the saved set itself (loaded, nothing added): no flush need save it.
  void mark_saved() { unsaved_.store(false); }

 private:
  void republish_locked();

  mutable std::shared_mutex engine_mutex_;
  std::optional<hnsw::SegmentManager> engine_;
  std::atomic<ViewPtr> published_view_;
  std::atomic<std::uint64_t> stored_generation_{0};
  std::atomic<bool> unsaved_{true};
};

}  // namespace quorvex::store
