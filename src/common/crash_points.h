// The one crash hook: named points in the code that writes files (segment
// files and their saves and merges, the store's flush and compaction) at
// which a crash test may stop the process. The test installs a handler that
// kills the process when a chosen point is reached. Without a handler a
// point costs one atomic load.
//
// Thread safety: the handler is one process-wide atomic pointer; install it
// before starting work that may reach a point, and never remove it while
// such work runs.
#pragma once

#include <atomic>

namespace quorvex::crash_points {

using Handler = void (*)(const char* point);

inline std::atomic<Handler>& handler() {
  static std::atomic<Handler> h{nullptr};
  return h;
}

inline void set_handler(Handler h) { handler().store(h, std::memory_order_release); }

inline void reach(const char* point) {
  if (const Handler h = handler().load(std::memory_order_acquire)) h(point);
}

}  // namespace quorvex::crash_points
