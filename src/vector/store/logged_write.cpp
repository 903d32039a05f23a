#include "src/vector/store/logged_write.h"

#include <mutex>

namespace quorvex::store {

StoreResult<std::optional<vask::LogMark>> log_before_apply(
    StorageCell* storage, const std::function<vask::StorageResult<void>(vask::StorageBackend&)>& append) {
  if (storage == nullptr) return std::optional<vask::LogMark>();
  std::unique_lock lock(storage->lock);
  vask::StorageBackend& backend = *storage->backend;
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

StoreResult<std::optional<vask::LogMark>> log_beside(
    StorageCell* storage, BesideWorker& companion,
    const std::function<vask::StorageResult<void>(vask::StorageBackend&)>& append,
    const std::function<void()>& beside, const std::function<void()>& help) {
  // Handed over before the log is touched, so the companion starts while the
  // entry is written and synced.
  if (!companion.start(beside)) {
    StoreResult<std::optional<vask::LogMark>> logged = log_before_apply(storage, append);
    beside();
    return logged;
  }
  StoreResult<std::optional<vask::LogMark>> logged = std::optional<vask::LogMark>();
  try {
    logged = log_before_apply(storage, append);
  } catch (...) {
    // The companion's task refers to this frame's caller: it must end before
    // the exception leaves. Its own failure is secondary to this one.
    try {
      companion.finish();
    } catch (...) {
    }
    throw;
  }
  if (logged && help) help();
  companion.finish();
  return logged;
}

void cut_log_back(StorageCell* storage, const std::optional<vask::LogMark>& mark) {
  if (!mark || storage == nullptr) return;
  std::unique_lock lock(storage->lock);
  (void)storage->backend->cut_log(*mark);
}

}  // namespace quorvex::store
