/*
 * Holds the segment manager behind a reader-writer lock and keeps the published view and the
 * unsaved flag in step with it. Changes pass through `with_engine_mut`, which raises the flag
 * first and republishes on the way out, so a method that finds nothing to save lowers the flag
 * itself. `reset` and `set_storage` take the lock directly instead.
 */
#include "src/vector/store/index_cell.h"

#include "src/vector/store/storage_paths.h"

namespace quorvex::store {

bool IndexCell::has_engine() const {
  std::shared_lock lock(engine_mutex_);
  return engine_.has_value();
}

// Needs `engine_mutex_` held exclusively. `with_engine_mut` calls it from a destructor that runs
// before the lock is released, so early error returns republish too.
void IndexCell::republish_locked() {
  published_view_.store(engine_.has_value() ? engine_->read_view() : nullptr);
}

void IndexCell::install(hnsw::SegmentManager manager) {
  with_engine_mut([&](std::optional<hnsw::SegmentManager>& engine) {
    engine.reset();
    engine.emplace(std::move(manager));
  });
}

StoreResult<void> IndexCell::insert(std::span<const float> vector, std::uint32_t slot) {
  return with_engine_mut([&](std::optional<hnsw::SegmentManager>& engine) -> StoreResult<void> {
    // Without a manager the insert succeeds and adds nothing.
    if (!engine.has_value()) {
      unsaved_.store(false);
      return {};
    }
    auto inserted = engine->insert_with_slot(vector, slot);
    if (!inserted) return make_error(StoreError::wrap("Engine insert failed: ", inserted.error()));
    return {};
  });
}

std::optional<hnsw::MutableInsertPlan> IndexCell::plan_insert(std::span<const float> vector,
                                                              hnsw::InsertPlanShare* share) const {
  // The shared lock ends with this call, so the index may change before the plan is used; the
  // planned `insert` takes the lock again.
  std::shared_lock lock(engine_mutex_);
  if (!engine_.has_value()) return std::nullopt;
  auto plan = engine_->plan_insert(vector, share);
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

StoreResult<void> IndexCell::insert(std::span<const float> vector, std::uint32_t slot,
                                    const hnsw::MutableInsertPlan& plan) {
  return with_engine_mut([&](std::optional<hnsw::SegmentManager>& engine) -> StoreResult<void> {
    if (!engine.has_value()) {
      unsaved_.store(false);
      return {};
    }
    auto inserted = engine->insert_planned_with_slot(vector, slot, plan);
    if (!inserted) return make_error(StoreError::wrap("Engine insert failed: ", inserted.error()));
    return {};
  });
}

void IndexCell::relieve_memory_pressure(std::size_t limit) {
  with_engine_mut([&](std::optional<hnsw::SegmentManager>& engine) {
    // An empty mutable segment is left alone, since freezing it would free nothing. The call
    // raises `unsaved_` even when it freezes nothing.
    if (engine.has_value() && engine->total_memory() > limit && engine->mutable_len() > 0) {
      (void)engine->freeze_mutable();
    }
  });
}

void IndexCell::reset() {
  std::unique_lock lock(engine_mutex_);
  unsaved_.store(true);
  engine_.reset();
  // A search that already loaded the old view keeps it alive through its own pointer; later ones
  // get null.
  published_view_.store(nullptr);
}

void IndexCell::set_storage(const std::shared_ptr<StorageCell>& storage) {
  std::unique_lock lock(engine_mutex_);
  // Swapping the handle neither republishes the view nor raises `unsaved_`.
  if (engine_.has_value()) engine_->set_storage(storage);
}

void IndexCell::attach(hnsw::SegmentManager& manager, const std::optional<std::filesystem::path>& store_path,
                       const std::shared_ptr<StorageCell>& storage) const {
  // Before the manager can freeze or save: raising its ids and generation
  // past every file of the segment directory and past the generation the
  // storage file records keeps a new set from being confused with an older
  // one on disk.
  if (store_path.has_value()) manager.set_pending_merge_dir(storage_paths(*store_path).segments);
  // The floor is whatever `set_stored_generation` or the last `save` left, so a loaded generation
  // must be set before this runs.
  manager.raise_generation_above(stored_generation_.load());
  if (storage) manager.set_storage(storage);
}

StoreResult<void> IndexCell::save(const std::optional<std::filesystem::path>& store_path,
                                  const std::shared_ptr<StorageCell>& storage) {
  return with_engine_mut([&](std::optional<hnsw::SegmentManager>& engine) -> StoreResult<void> {
    if (!engine.has_value()) {
      unsaved_.store(false);
      return {};
    }
    // Any failure from here on returns early with `unsaved_` still true, so a later save is still
    // seen as needed.
    TRY(engine->flush());
    if (!store_path.has_value()) {
      unsaved_.store(false);
      return {};
    }
    const std::filesystem::path dir = storage_paths(*store_path).segments;
    engine->set_pending_merge_dir(dir);
    engine->raise_generation_above(stored_generation_.load());
    // The segment files are written before their generation is recorded: if this fails, the
    // storage file keeps naming the earlier generation.
    TRY(engine->save(dir));
    if (storage) {
      const std::uint64_t generation = engine->generation();
      std::unique_lock lock(storage->lock);
      TRY(storage->backend->put_config("segments_generation", generation));
      // Updated only after the storage file accepted the number, so the floor in memory does not
      // run ahead of the recorded one.
      stored_generation_.store(generation);
    }
    unsaved_.store(false);
    return {};
  });
}

}  // namespace quorvex::store
