#include "src/vector/store/sparse_cell.h"

#include "src/common/invariant.h"
#include "src/vector/store/recovery.h"

namespace quorvex::store {

void SparseCell::enable() {
  const auto index = exclusive();
  if (!index->has_value()) index->emplace();
}

bool SparseCell::has_index() const { return shared()->has_value(); }

bool SparseCell::has_vectors() const {
  const auto index = shared();
  return index->has_value() && !(*index)->is_empty();
}

std::optional<sparse::SparseVector> SparseCell::vector(std::uint32_t slot) const {
  const auto index = shared();
  if (!index->has_value()) return std::nullopt;
  const sparse::SparseVector* vector = (*index)->vector(slot);
  if (vector == nullptr) return std::nullopt;
  return *vector;
}

RoaringBitmap SparseCell::slots() const {
  RoaringBitmap out;
  const auto index = shared();
  if (index->has_value()) (*index)->for_each_slot([&](std::uint32_t slot) { out.add(slot); });
  return out;
}

void SparseCell::insert(std::uint32_t slot, const sparse::SparseVector& vector) {
  const auto index = exclusive();
  if (!index->has_value()) {
    throw InvariantViolation("sparse index missing after enable_sparse");
  }
  (*index)->insert(slot, vector);
}

void SparseCell::move_slot(std::uint32_t old_slot, std::uint32_t new_slot) {
  const auto index = exclusive();
  if (index->has_value()) (*index)->remap_slot(old_slot, new_slot);
}

void SparseCell::remove_slot(std::uint32_t slot) {
  const auto index = exclusive();
  if (index->has_value()) (*index)->remove(slot);
}

StoreResult<std::optional<std::vector<std::uint8_t>>> SparseCell::blob() const {
  const auto index = shared();
  if (!index->has_value()) return std::optional<std::vector<std::uint8_t>>();
  auto bytes = (*index)->to_bytes();
  if (!bytes) return make_error(StoreError(bytes.error()));
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

StoreResult<void> SparseCell::restore(const RecoveryContext& context, const WalReplayResult& replay,
                                      const RecordStore& records) {
  if (!context.snapshot.sparse_index_bytes.has_value() && replay.logged_sparse.empty()) return {};
  sparse::SparseIndex restored;
  if (context.snapshot.sparse_index_bytes.has_value()) {
    auto decoded = sparse::SparseIndex::from_bytes(*context.snapshot.sparse_index_bytes);
    if (!decoded) {
      return make_error(StoreError::format("Failed to deserialize SparseIndex: {}",
                                           decoded.error().message()));
    }
    restored = std::move(*decoded);
    // The blob is keyed by the slots of the checkpoint that wrote it, but the
    // replay gave every rewritten record a new slot: the vectors follow their
    // ids in log order (a -> b, then b -> c), or leave with a deleted record.
    for (const auto& [old_slot, new_slot] : replay.slot_moves) restored.remap_slot(old_slot, new_slot);
    for (const std::uint32_t slot : replay.deleted_slots) restored.remove(slot);
  }
  // Vectors written since that checkpoint replace what it held. One that
  // does not make a valid vector again (a weight that is not finite) can
  // only come from a damaged entry, and is left out.
  for (const auto& [slot, logged] : replay.logged_sparse) {
    std::vector<std::pair<std::uint32_t, float>> pairs;
    pairs.reserve(logged.indices.size());
    for (std::size_t i = 0; i < logged.indices.size() && i < logged.values.size(); ++i) {
      pairs.emplace_back(logged.indices[i], logged.values[i]);
    }
    if (auto vector = sparse::SparseVector::from_pairs(std::move(pairs))) restored.insert(slot, *vector);
  }
  // Whatever still names a slot without a live record (a record deleted
  // before a records-file snapshot, a damaged blob) could never be found
  // again and would only be carried from flush to flush.
  std::vector<std::uint32_t> stale;
  restored.for_each_slot([&](std::uint32_t slot) {
    if (!records.is_live(slot)) stale.push_back(slot);
  });
  for (const std::uint32_t slot : stale) restored.remove(slot);

  const auto index = exclusive();
  index->emplace(std::move(restored));
  return {};
}

void SparseCell::compact(const SlotRemap& remap) {
  const auto index = exclusive();
  if (index->has_value()) (*index)->compact(remap);
}

void SparseCell::copy_from(const SparseCell& other,
                           std::span<const std::pair<std::uint32_t, std::uint32_t>> copied) {
  // Copied out first, so the two cells' locks are never held together
  // (and a store merged into itself does not wait on its own lock).
  std::vector<std::pair<std::uint32_t, sparse::SparseVector>> vectors;
  {
    const auto source = other.shared();
    if (!source->has_value() || (*source)->is_empty()) return;
    for (const auto& [source_slot, new_slot] : copied) {
      if (const sparse::SparseVector* vector = (*source)->vector(source_slot)) {
        vectors.emplace_back(new_slot, *vector);
      }
    }
  }
  const auto index = exclusive();
  if (!index->has_value()) index->emplace();
  for (const auto& [slot, vector] : vectors) (*index)->insert(slot, vector);
}

}  // namespace quorvex::store
