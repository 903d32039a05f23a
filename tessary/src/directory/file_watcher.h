// Polling watcher of an index's `meta.json` on disk.
//
// The first `watch` starts one thread, "thread-tessary-meta-file-watcher"
// (Linux shows its first 15 bytes), that computes the file's checksum
// (`meta_file_checksum`) every poll interval (500 ms) and broadcasts the
// subscribed callbacks when the checksum is new or differs from the previous
// one, waiting for each broadcast before it sleeps again. The first
// successful poll always broadcasts. A poll that cannot read the file, or
// finds invalid UTF-8, is skipped silently.
//
// Lifetime: the thread holds shared references to the path, the callback list
// and the state only, never to the watcher or its directory. Destroying the
// watcher stores the stopped state, wakes the thread and joins it (the thread
// first waits for the broadcast it may be in). When the watcher is destroyed
// on a "watch-callbacks" thread of its own list (a callback dropped the last
// handle of the directory), the polling thread is waiting for that very
// broadcast and cannot be joined there; only then is it left to end on its
// own, right after that broadcast, touching nothing but what it shares.
//
// Thread safety: `watch` may be called from any thread at once; the state is
// an atomic (0 new, 1 running, 2 stopped) changed by compare-and-swap in
// `spawn` and by the destructor.
//
// Errors: a thread that cannot be started makes `watch` fail with
// `TessaryError::SystemError` "Failed to spawn meta file watcher thread".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "src/common/result.h"
#include "tessary/src/directory/watch_callback.h"
#include "tessary/src/error/tessary_error.h"

namespace tessary {

class FileWatcher {
 public:
  static constexpr std::chrono::milliseconds POLLING_INTERVAL{500};

  explicit FileWatcher(std::string path, std::chrono::milliseconds polling_interval = POLLING_INTERVAL);
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;
  ~FileWatcher();

  // Subscribes `callback`, then starts the polling thread if it has not been
  // started yet.
  [[nodiscard]] quorvex::Result<WatchHandle, TessaryError> watch(WatchCallback callback);

  // Starts the polling thread when the state is new; otherwise does nothing.
  [[nodiscard]] quorvex::Result<void, TessaryError> spawn();

  // Completed polls so far (a poll that skipped counts too); lets tests
  // wait for the watcher to have looked without assuming any timing.
  [[nodiscard]] std::uint64_t num_polls() const noexcept;

 private:
  struct State {
    std::atomic<std::uint32_t> state{0};
    std::atomic<std::uint64_t> polls{0};
    std::mutex mutex;
    std::condition_variable wake;
  };

  std::shared_ptr<const std::string> path_;
  std::shared_ptr<WatchCallbackList> callbacks_;
  std::shared_ptr<State> state_;
  std::chrono::milliseconds polling_interval_;
  // Set once by `spawn` (under `state_->mutex`), joined by the destructor.
  std::thread thread_;
};

}  // namespace tessary
