// The vector index at open: the segment set the last flush saved is mapped
// when it describes exactly the recovered records, possibly topped up with
// the records written after that flush; otherwise the index is rebuilt from
// the live records in parallel. Nothing is written to disk here; the next
// flush saves the set and records its generation.
#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "src/common/task_fence.h"

#include "src/vector/store/indexable.h"
#include "src/vector/store/recovery.h"
#include "src/vector/store/storage_paths.h"
#include "src/vector/store/store_open.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

namespace {

// The saved set, or none when there is no directory or anything in it fails
// to load: a set that cannot be read is rebuilt, never a reason to fail.
// Float graphs read the records' rows (`rows`, when given) rather than the
// copies of them their files hold.
std::optional<hnsw::SegmentManager> load_saved_set(const std::filesystem::path& dir,
                                                   const hnsw::segment_persistence::LoadRows* rows) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
  auto loaded = hnsw::SegmentManager::load_mmap(dir, rows);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

// The slots to insert into a loaded set: the ascending union of the records
// file's dirty slots and the replayed slots, less those the set may already
// hold (below `bound`) and those that are not indexable live records.
// Neither list alone is enough: a records file taken after a vectors-only
// checkpoint misses later log entries, and replayed slots miss what the
// records file covers; a dirty slot below the bound is a metadata-only
// change of a vector the set holds.
std::vector<std::uint32_t> delta_slots(const RecoveryContext& context, const WalReplayResult& replay,
                                       const RoaringBitmap& indexable, std::uint64_t bound) {
  RoaringBitmap changed(std::span<const std::uint32_t>(context.slim_dirty_slots));
  for (const std::uint32_t slot : replay.wal_modified_slots) changed.add(slot);
  changed &= indexable;
  std::vector<std::uint32_t> out;
  changed.for_each([&](std::uint32_t slot) {
    if (slot >= bound) out.push_back(slot);
  });
  return out;
}

}  // namespace

std::vector<std::uint32_t> VectorStore::indexable_live_slots() const {
  const std::uint32_t dimensions = records_.dimensions();
  const RoaringBitmap deleted = records_.deleted_bitmap();
  const std::uint32_t slot_count = records_.slot_count();
  const RoaringBitmap sparse_slots = sparse_.slots();
  std::vector<std::uint32_t> live;
  live.reserve(slot_count);
  for (std::uint32_t slot = 0; slot < slot_count; ++slot) {
    if (!deleted.contains(slot)) live.push_back(slot);
  }
  return records_.with_vectors_by_slots(
      live, [&](std::span<const std::uint32_t> gathered, std::span<const std::span<const float>> vectors) {
        // Reading every vector of a large store is memory-bound: the pool
        // checks them in ranges, the slots are then taken in order.
        std::vector<std::uint8_t> accepted(gathered.size());
        TaskFence fence;
        fence.publish();
        // The caller may hold locks: the region runs isolated.
        tbb::this_task_arena::isolate([&] {
          tbb::parallel_for(tbb::blocked_range<std::size_t>(0, gathered.size(), 4096),
                            [&](const tbb::blocked_range<std::size_t>& range) {
                              const TaskFenceScope scope(fence);
                              for (std::size_t i = range.begin(); i != range.end(); ++i) {
                                const bool sparse = sparse_slots.contains(gathered[i]);
                                accepted[i] = enters_index_build(vectors[i], dimensions, sparse) ? 1 : 0;
                              }
                            });
        });
        fence.collect();
        std::vector<std::uint32_t> out;
        out.reserve(gathered.size());
        for (std::size_t i = 0; i < gathered.size(); ++i) {
          if (accepted[i] != 0) out.push_back(gathered[i]);
        }
        return out;
      });
}

StoreResult<void> StoreOpening::initialize_segments(VectorStore& store, const RecoveryContext& context,
                                                    const WalReplayResult& replay) {
  const std::uint32_t dimensions = store.records_.dimensions();
  if (store.records_.len() == 0 || dimensions == 0 || !store.storage_path_.has_value()) return {};
  const std::vector<std::uint32_t> indexable = store.indexable_live_slots();
  if (indexable.empty()) return {};
  const std::filesystem::path dir = storage_paths(*store.storage_path_).segments;

  // A saved set is usable only when its generation is the one the storage
  // file committed with it (no save writes 0), it holds exactly the
  // indexable records below the manifest's slot bound, and every indexable
  // record at or above the bound is in the delta, so that after the top-up
  // it holds every indexable live record once.
  const std::uint64_t stored_generation = store.index_.stored_generation();
  const std::shared_ptr<const void> rows_owner = store.dense_rows_owner(dimensions);
  std::optional<hnsw::SegmentManager> loaded = store.records_.with_row_lookup([&](const auto& row_of) {
    const hnsw::segment_persistence::LoadRows rows{rows_owner, row_of};
    return load_saved_set(dir, &rows);
  });
  if (loaded.has_value() && stored_generation != 0 && loaded->generation() == stored_generation) {
    const std::uint64_t bound = context.manifest_slot_bound;
    const auto first_newer = std::lower_bound(indexable.begin(), indexable.end(), bound,
                                              [](std::uint32_t slot, std::uint64_t b) { return slot < b; });
    const auto held = static_cast<std::size_t>(first_newer - indexable.begin());
    const std::size_t newer = indexable.size() - held;
    const std::vector<std::uint32_t> delta =
        delta_slots(context, replay, RoaringBitmap(std::span<const std::uint32_t>(indexable)), bound);
    if (loaded->len() == held && delta.size() == newer) {
      for (const std::uint32_t slot : delta) {
        auto inserted = store.records_.with_vector_by_slot(
            slot, [&](std::optional<std::span<const float>> vector) {
              return loaded->insert_with_slot(*vector, slot);
            });
        if (!inserted) {
          return make_error(StoreError::wrap("Failed to insert WAL delta vector: ", inserted.error()));
        }
      }
      loaded->set_pending_merge_dir(dir);
      loaded->set_storage(store.storage_);
      store.index_.install(std::move(*loaded));
      if (delta.empty()) store.index_.mark_saved();
      return {};
    }
  }
  loaded.reset();

  const hnsw::SegmentConfig config =
      store.segment_config(dimensions).with_rows_owner(store.dense_rows_owner(dimensions));
  auto built = store.records_.with_vectors_by_slots(
      indexable, [&](std::span<const std::uint32_t> gathered, std::span<const std::span<const float>> vectors) {
        return tbb::this_task_arena::isolate([&] {
          return hnsw::SegmentManager::build_parallel_with_slots_from_refs(config, vectors, gathered);
        });
      });
  if (!built) return make_error(StoreError::wrap("Segment build failed: ", built.error()));
  store.index_.attach(*built, store.storage_path_, store.storage_);
  store.index_.install(std::move(*built));
  return {};
}

}  // namespace quorvex::store
