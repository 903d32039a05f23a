// `SparseCell`: the store's optional sparse index (created by the first
// sparse write or `enable_sparse`) behind its own reader-writer lock, with
// the writers', checkpoint's, compaction's and recovery's share of it.
//
// Lock order (→: taken while holding): the storage lock → this lock (a
// checkpoint reads the blob); this lock → metadata_mutex_ → the record
// store's locks (a filtered sparse search holds it throughout). No other
// store lock is taken while it is held. Sparse vectors are never logged:
// they become durable at the next flush or checkpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/common/roaring_bitmap.h"
#include "src/common/store_error.h"
#include "src/vector/sparse/sparse_index.h"
#include "src/vector/store/guarded.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/slot_remap.h"

namespace quorvex::store {

struct RecoveryContext;
struct WalReplayResult;

class SparseCell : public Guarded<std::optional<sparse::SparseIndex>> {
 public:
  // Creates an empty index when there is none. Idempotent.
  void enable();
  [[nodiscard]] bool has_index() const;
  // Whether an index holding at least one vector exists.
  [[nodiscard]] bool has_vectors() const;
  [[nodiscard]] std::optional<sparse::SparseVector> vector(std::uint32_t slot) const;
  // The slots holding a sparse vector; empty without an index.
  [[nodiscard]] RoaringBitmap slots() const;
  // Inserts into the index, which `enable` created before.
  void insert(std::uint32_t slot, const sparse::SparseVector& vector);

  // The record writers' share: the slot's vector follows its record to a
  // new slot, or leaves with a deleted one.
  void move_slot(std::uint32_t old_slot, std::uint32_t new_slot);
  void remove_slot(std::uint32_t slot);

  // Checkpoint: the index's blob; none without an index.
  [[nodiscard]] StoreResult<std::optional<std::vector<std::uint8_t>>> blob() const;
  // Recovery: the snapshot's blob ("Failed to deserialize SparseIndex: {}"
  // when it does not decode) with the replay's slot moves and deletions
  // applied and every slot without a live record dropped.
  [[nodiscard]] StoreResult<void> restore(const RecoveryContext& context,
                                          const WalReplayResult& replay,
                                          const RecordStore& records);
  // Compaction: the vectors move to their records' new slots.
  void compact(const SlotRemap& remap);
  // Merge: the vectors `other` holds at the copied records' slots, at their
  // new slots here; `copied` lists (slot in `other`, new slot here). The two
  // locks are never held together, so a cell may copy from itself.
  void copy_from(const SparseCell& other,
                 std::span<const std::pair<std::uint32_t, std::uint32_t>> copied);
};

}  // namespace quorvex::store
