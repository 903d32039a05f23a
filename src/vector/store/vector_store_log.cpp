// Logged writes of `VectorStore`: the log entries go first, memory second.
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

StoreResult<std::optional<vask::LogMark>> VectorStore::log_before_apply(
    const std::function<vask::StorageResult<void>(vask::StorageBackend&)>& append) {
  if (!storage_) return std::optional<vask::LogMark>();
  std::unique_lock lock(storage_->lock);
  vask::StorageBackend& backend = *storage_->backend;
  const vask::LogMark mark = backend.log_mark();
  vask::StorageResult<void> logged = append(backend);
  if (logged) logged = backend.sync();
  if (logged) return std::optional<vask::LogMark>(mark);
  // After a failed sync the entries may or may not be on disk; the cut makes
  // sure they are not. A failed cut leaves the log refusing appends until it
  // succeeds, so nothing is ever written behind them.
  (void)backend.cut_log(mark);
  return make_error(StoreError(logged.error()));
}

void VectorStore::cut_log_back(const std::optional<vask::LogMark>& mark) {
  if (!mark || !storage_) return;
  std::unique_lock lock(storage_->lock);
  (void)storage_->backend->cut_log(*mark);
}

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
