// The checkpoints of `VectorStore`'s logged writes: one overdue since a
// failed attempt runs before the next write logs anything.
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

StoreResult<void> VectorStore::checkpoint_if_overdue() {
  if (!storage_) return {};
  std::uint64_t wal_len = 0;
  {
    std::shared_lock lock(storage_->lock);
    wal_len = storage_->backend->wal_len();
  }
  if (wal_len < checkpoint_threshold_) return {};
  return checkpoint_wal_locked();
}

void VectorStore::checkpoint_if_due() { (void)checkpoint_if_overdue(); }

}  // namespace quorvex::store
