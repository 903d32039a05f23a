// The rule every logged write follows: its log entries are appended and
// synced under the storage lock before anything in memory changes, so a
// failed append or sync leaves no trace, and a write that then fails before
// it applies takes its entries back out of the log.
//
// Both functions take the storage cell's lock exclusively and nothing else;
// a store without storage (`storage` null) logs nothing.
#pragma once

#include <functional>
#include <optional>

#include "src/common/store_error.h"
#include "src/vask/storage_backend.h"
#include "src/vector/store/beside_worker.h"
#include "src/vector/store/store_types.h"

namespace quorvex::store {

// Appends one operation's entries through `append` and syncs; returns where the log stood before (none
// without storage). On failure the log is cut back, so an error means "not written".
[[nodiscard]] StoreResult<std::optional<vask::LogMark>> log_before_apply(
    StorageCell* storage, const std::function<vask::StorageResult<void>(vask::StorageBackend&)>& append);
// `log_before_apply` with `beside` running meanwhile on `companion`'s thread, so work that only prepares the
// write (it reads, changes nothing) costs no time beyond the sync; the calling thread runs it after the sync when
// the companion had not taken it up by then, or was busy. Both are done when this returns. `beside` must not throw.
// `help`, when given, runs on the calling thread after a successful sync while `beside` may still run on the
// companion: it takes part in what is left of that work (and must return without waiting for all of it, and
// must not throw).
[[nodiscard]] StoreResult<std::optional<vask::LogMark>> log_beside(
    StorageCell* storage, BesideWorker& companion,
    const std::function<vask::StorageResult<void>(vask::StorageBackend&)>& append,
    const std::function<void()>& beside, const std::function<void()>& help = nullptr);
// Removes the entries of a logged operation that then failed before it applied.
void cut_log_back(StorageCell* storage, const std::optional<vask::LogMark>& mark);

}  // namespace quorvex::store
