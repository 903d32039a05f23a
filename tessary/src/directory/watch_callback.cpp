#include "tessary/src/directory/watch_callback.h"

#include <thread>
#include <utility>

#include "tessary/src/directory/posix_file.h"

namespace tessary {
namespace {

constexpr const char* CALLBACK_FAILURE_TEXT = "One of the callback panicked.";

}  // namespace

WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
  WatchHandle handle = WatchHandle::create(std::move(callback));
  std::lock_guard<std::mutex> lock(router_);
  callbacks_.push_back(handle.callback());
  return handle;
}

std::size_t WatchCallbackList::num_entries() const {
  std::lock_guard<std::mutex> lock(router_);
  return callbacks_.size();
}

// GCC 12 (with -fsanitize=thread) takes the empty error of the moved result
// for maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
FutureResult<void> WatchCallbackList::broadcast() {
  std::vector<WatchCallback> live;
  {
    std::lock_guard<std::mutex> lock(router_);
    std::size_t i = 0;
    while (i < callbacks_.size()) {
      if (auto callback = callbacks_[i].lock()) {
        live.push_back(*callback);
        ++i;
      } else {
        callbacks_[i] = std::move(callbacks_.back());
        callbacks_.pop_back();
      }
    }
  }
  auto [result, sender] = FutureResult<void>::create(CALLBACK_FAILURE_TEXT);
  if (live.empty()) {
    sender.send({});
    return std::move(result);
  }
  try {
    // Detached on purpose: the thread owns everything it touches, and a
    // callback may drop the last handle of the directory that broadcast it,
    // so nothing may wait for this thread while holding that directory.
    std::thread([callbacks = std::move(live), sender = std::move(sender)]() mutable {
      posix::set_current_thread_name("watch-callbacks");
      try {
        for (const WatchCallback& callback : callbacks) callback();
        sender.send({});
      } catch (...) {
        // The sender dies unsent: the waiter learns that a callback failed.
      }
    }).detach();
  } catch (...) {
    // The unstarted task took the sender with it; a waiter sees the failure.
  }
  return std::move(result);
}

#pragma GCC diagnostic pop

}  // namespace tessary
