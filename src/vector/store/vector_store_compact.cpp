// Compaction of `VectorStore`: tombstoned slots are removed and the
// survivors renumbered densely in their old order.
//
// Everything that can fail happens first, while the store is unchanged: the
// renumbering is planned from the live slots, and the new vector index and
// metadata index are built over the survivors' new slots. Only then are the
// records renumbered and the side structures, the engine and the metadata
// index swapped in, none of which can fail. A failed build therefore leaves
// the records, the old engine and the old metadata index together, all keyed
// by the old slots.
#include <memory>
#include <mutex>
#include <vector>

#include "src/common/float_rows.h"
#include "src/common/invariant.h"
#include "src/vector/store/failpoints.h"
#include "src/vector/store/indexable.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

struct VectorStore::CompactionPlan {
  SlotRemap remap;
  // None when no survivor can be indexed: the store then has no engine.
  std::optional<hnsw::SegmentManager> engine;
  // The records' new row container, which the new engine reads.
  std::shared_ptr<FloatRows> rows;
  metadata::MetadataIndex metadata_index;
};

StoreResult<VectorStore::CompactionPlan> VectorStore::plan_compaction_locked() {
  CompactionPlan plan;
  const std::uint32_t dimensions = records_.dimensions();
  const RoaringBitmap deleted = records_.deleted_bitmap();
  const std::uint32_t slot_count = records_.slot_count();
  const RoaringBitmap sparse_slots = sparse_.slots();
  std::vector<std::uint32_t> live;
  live.reserve(records_.len());
  for (std::uint32_t slot = 0; slot < slot_count; ++slot) {
    if (!deleted.contains(slot)) live.push_back(slot);
  }

  // The records' new rows are made first, so that the new engine reads them
  // instead of keeping a copy of its own.
  plan.rows = records_.compacted_rows();
  const bool shared_rows = plan.rows != nullptr && plan.rows->width() == dimensions;

  // `with_vectors_by_slots` skips empty slots exactly as the record store's
  // own compaction does, so position in `gathered` is the new slot (and the
  // new row).
  TRY(records_.with_vectors_by_slots(
      live,
      [&](std::span<const std::uint32_t> gathered,
          std::span<const std::span<const float>> vectors) -> StoreResult<void> {
        std::vector<std::uint32_t> new_slots;
        std::vector<std::span<const float>> indexed;
        new_slots.reserve(gathered.size());
        indexed.reserve(gathered.size());
        plan.remap.reserve(gathered.size());
        for (std::size_t i = 0; i < gathered.size(); ++i) {
          const auto new_slot = static_cast<std::uint32_t>(i);
          plan.remap.emplace(gathered[i], new_slot);
          if (!enters_index_build(vectors[i], dimensions, sparse_slots.contains(gathered[i]))) continue;
          new_slots.push_back(new_slot);
          indexed.push_back(shared_rows ? plan.rows->row_span(new_slot) : vectors[i]);
        }
        if (fail_compaction_build_.exchange(false)) {
          return make_error(StoreError("Engine parallel build failed: injected failure"));
        }
        if (indexed.empty()) return {};
        ASSIGN_OR_RETURN(hnsw::SegmentManager manager,
                         build_engine_from_refs(dimensions, indexed, new_slots,
                                                shared_rows ? plan.rows : std::shared_ptr<const void>()));
        plan.engine.emplace(std::move(manager));
        QUORVEX_FAILPOINT("compact.index_built");
        return {};
      }));

  for (const auto& [slot, metadata] : records_.iter_metadata()) {
    if (const auto it = plan.remap.find(slot); it != plan.remap.end()) {
      plan.metadata_index.index_json(it->second, metadata);
    }
  }
  return plan;
}

StoreResult<std::size_t> VectorStore::compact() {
  std::unique_lock write_guard(write_lock_);
  return compact_locked();
}

StoreResult<std::size_t> VectorStore::compact_locked() {
  const std::uint32_t removed = records_.deleted_count();
  if (removed == 0) return 0;

  // A background merge of the old index may still be about to write a
  // segment file under an id that the new index, which takes its ids past
  // the files it finds, would hand out again. Collect it first.
  index_.with_engine_mut([](std::optional<hnsw::SegmentManager>& engine) {
    if (engine.has_value()) (void)engine->complete_pending_merge(true);
  });

  ASSIGN_OR_RETURN(CompactionPlan plan, plan_compaction_locked());

  QUORVEX_FAILPOINT("compact.planned");
  const SlotRemap applied = records_.compact(std::move(plan.rows));
  check_invariant(applied == plan.remap,
                  "stops with a record renumbering that differs from the compaction plan");
  // The sparse index, multi-vector tokens and edges follow the records to
  // their new slots, before the new engine is installed; none of it fails.
  multivec_.compact(plan.remap);
  sparse_.compact(plan.remap);
  // Edges name ids, not slots: nothing to renumber, but edges whose ends are
  // not both live records go (edges between ids never written included).
  edges_.gc_orphaned(records_);
  index_.with_engine_mut([&](std::optional<hnsw::SegmentManager>& engine) {
    engine.reset();
    if (plan.engine.has_value()) engine.emplace(std::move(*plan.engine));
  });
  {
    std::unique_lock lock(metadata_mutex_);
    metadata_index_ = std::move(plan.metadata_index);
  }
  renumbered_.store(true);
  return static_cast<std::size_t>(removed);
}

}  // namespace quorvex::store
