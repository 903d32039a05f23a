#include "src/common/crash_points.h"

#include <mutex>
#include <utility>

namespace quorvex::crash_points {
namespace {

std::atomic<bool> FAULT_HANDLER_SET{false};
std::mutex FAULT_HANDLER_MUTEX;
FaultHandler FAULT_HANDLER;

}  // namespace

void set_fault_handler(FaultHandler handler) {
  std::lock_guard lock(FAULT_HANDLER_MUTEX);
  FAULT_HANDLER = std::move(handler);
  FAULT_HANDLER_SET.store(static_cast<bool>(FAULT_HANDLER), std::memory_order_relaxed);
}

int fault_for(FileOp op, const std::string& path) {
  if (!FAULT_HANDLER_SET.load(std::memory_order_relaxed)) return 0;
  // A copy, so the handler runs without the lock and may itself do file
  // operations.
  FaultHandler handler;
  {
    std::lock_guard lock(FAULT_HANDLER_MUTEX);
    handler = FAULT_HANDLER;
  }
  return handler ? handler(op, path) : 0;
}

}  // namespace quorvex::crash_points
