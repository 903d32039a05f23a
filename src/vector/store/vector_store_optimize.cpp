// `VectorStore::optimize` and the merge of another store's records.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#include "src/vector/store/vector_store.h"

namespace quorvex::store {

StoreResult<OptimizationStats> VectorStore::optimize() {
  std::unique_lock write_guard(write_lock_);
  if (records_.deleted_count() > 0) TRY(compact_locked());
  return index_.with_engine_mut(
      [&](std::optional<hnsw::SegmentManager>& engine) -> StoreResult<OptimizationStats> {
        if (!engine.has_value()) return OptimizationStats{};
        if (auto frozen = engine->flush(); !frozen) return make_error(StoreError(frozen.error()));
        // The merge builds on the pool while the engine lock is held.
        auto stats = tbb::this_task_arena::isolate([&] { return engine->optimize(); });
        if (!stats) return make_error(StoreError(stats.error()));
        return *stats;
      });
}

StoreResult<std::size_t> VectorStore::merge_from(const VectorStore& other) {
  return merge_from_with_prefix(other, std::nullopt);
}

StoreResult<std::size_t> VectorStore::merge_from_with_prefix(
    const VectorStore& other, std::optional<std::string_view> prefix) {
  const std::uint32_t own_dimensions = records_.dimensions();
  const std::uint32_t other_dimensions = other.records_.dimensions();
  if (own_dimensions != other_dimensions) {
    return make_error(StoreError::format("Dimension mismatch: self={}, other={}", own_dimensions,
                                         other_dimensions));
  }
  if (other.records_.len() == 0) return 0;

  std::unique_lock write_guard(write_lock_);
  std::vector<std::pair<std::uint32_t, Record>> source = other.records_.iter_live();
  const std::string_view head = prefix.value_or(std::string_view());
  // A prefixed id beyond the limit would be stored, then refused by the
  // log and records-file readers: refuse the merge before copying anything.
  for (const auto& [slot, record] : source) {
    if (head.size() + record.id.size() > MAX_ID_LENGTH) {
      return make_error(StoreError(vask::id_length_exceeded(head.size() + record.id.size())));
    }
  }

  std::vector<std::pair<std::uint32_t, std::uint32_t>> copied;  // (source slot, new slot)
  for (auto& [source_slot, record] : source) {
    std::string id = std::string(head) + record.id;
    if (records_.get_slot(id).has_value()) continue;
    ASSIGN_OR_RETURN(const std::uint32_t slot, records_.set(id, record.vector, record.metadata));
    if (record.metadata.has_value()) {
      std::unique_lock lock(metadata_mutex_);
      metadata_index_.index_json(slot, *record.metadata);
    }
    copied.emplace_back(source_slot, slot);
  }
  // What `other` keeps beside the records copied from it.
  sparse_.copy_from(other.sparse_, copied);
  TRY(rebuild_index_locked());
  return copied.size();
}

}  // namespace quorvex::store
