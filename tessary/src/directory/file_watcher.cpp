#include "tessary/src/directory/file_watcher.h"

#include <optional>
#include <thread>
#include <utility>

#include "tessary/src/directory/meta_checksum.h"
#include "tessary/src/directory/posix_file.h"

namespace tessary {
namespace {

constexpr std::uint32_t STATE_NEW = 0;
constexpr std::uint32_t STATE_RUNNING = 1;
constexpr std::uint32_t STATE_STOPPED = 2;

}  // namespace

FileWatcher::FileWatcher(std::string path, std::chrono::milliseconds polling_interval)
    : path_(std::make_shared<const std::string>(std::move(path))),
      callbacks_(std::make_shared<WatchCallbackList>()),
      state_(std::make_shared<State>()),
      polling_interval_(polling_interval) {}

FileWatcher::~FileWatcher() {
  std::thread thread;
  {
    // Stored under the mutex so that the thread cannot miss the wake-up
    // between its check and its wait.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->state.store(STATE_STOPPED);
    thread = std::move(thread_);
  }
  state_->wake.notify_all();
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id() || callbacks_->runs_on_this_thread()) {
    // The thread waits for the broadcast running here: it ends right after.
    thread.detach();
  } else {
    thread.join();
  }
}

std::uint64_t FileWatcher::num_polls() const noexcept { return state_->polls.load(); }

quorvex::Result<WatchHandle, TessaryError> FileWatcher::watch(WatchCallback callback) {
  WatchHandle handle = callbacks_->subscribe(std::move(callback));
  TRY(spawn());
  return handle;
}

quorvex::Result<void, TessaryError> FileWatcher::spawn() {
  std::uint32_t expected = STATE_NEW;
  if (!state_->state.compare_exchange_strong(expected, STATE_RUNNING)) return {};
  try {
    std::lock_guard<std::mutex> lock(state_->mutex);
    thread_ = std::thread([path = path_, callbacks = callbacks_, state = state_, interval = polling_interval_] {
      posix::set_current_thread_name("thread-tessary-meta-file-watcher");
      try {
        std::optional<std::uint32_t> previous;
        while (state->state.load() == STATE_RUNNING) {
          if (auto checksum = meta_file_checksum(*path)) {
            if (!previous.has_value() || *previous != *checksum) {
              (void)callbacks->broadcast().wait();
              previous = checksum;
            }
          }
          state->polls.fetch_add(1);
          std::unique_lock<std::mutex> lock(state->mutex);
          state->wake.wait_for(lock, interval, [&] { return state->state.load() != STATE_RUNNING; });
        }
      } catch (...) {
        // Nothing may escape a thread; a watcher that fails simply stops.
      }
    });
  } catch (...) {
    // Let a later watch try again rather than leave a running state with no
    // thread behind it.
    state_->state.store(STATE_NEW);
    return quorvex::make_error(TessaryError::system_error("Failed to spawn meta file watcher thread"));
  }
  return {};
}

}  // namespace tessary
