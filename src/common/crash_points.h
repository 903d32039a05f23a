// The one crash and fault hook of the code that writes files.
//
// Named points (segment files and their saves and merges, the store's flush
// and compaction) are places at which a crash test may stop the process: the
// test installs a handler that kills the process when a chosen point is
// reached. File operations (the storage file's opens, writes, syncs,
// renames, ...) consult a fault handler, through which a test fails one
// chosen call with an errno of its choice or stops the process before it.
// Without handlers a point or an operation costs one atomic load.
//
// Thread safety: each handler is one process-wide value; install it before
// starting work that may reach a point or an operation, and never replace it
// while such work runs.
#pragma once

#include <atomic>
#include <functional>
#include <string>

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

// The file operations a fault handler can intercept.
enum class FileOp { Open, Read, Write, Sync, Truncate, Rename, Map, MSync, Lock, Stat, Unlink, Allocate };

// Called before each intercepted operation with the file's path; a non-zero
// return is the errno the operation then fails with (without being
// attempted).
using FaultHandler = std::function<int(FileOp op, const std::string& path)>;

// Installs (or, with an empty function, removes) the fault handler.
void set_fault_handler(FaultHandler handler);

// Consults the fault handler; returns the errno to inject or 0.
[[nodiscard]] int fault_for(FileOp op, const std::string& path);

}  // namespace quorvex::crash_points
