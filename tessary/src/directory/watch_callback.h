// Subscriptions to changes of an index's meta file.
//
// A `WatchCallback` is a shared, thread-safe callable. `WatchCallbackList`
// keeps weak references to subscribed callbacks; the `WatchHandle` returned
// by `subscribe` holds the only strong one, so a subscription lasts exactly as
// long as its handle (or a copy of it). `broadcast` runs every live callback,
// in list order, on one new detached thread named "watch-callbacks" and hands
// back a `FutureResult<void>` that completes when they have all run.
//
// Thread safety: every operation may be called from any thread. The list is
// guarded by one mutex, held only to edit or copy the list; callbacks never
// run under it and never on the calling thread, so a callback may subscribe,
// broadcast or use the directory that broadcast it.
//
// Errors: a callback that throws stops the remaining callbacks of that
// broadcast and leaves its result unsent; a waiter then gets
// `TessaryError::SystemError` "One of the callback panicked.". The same
// happens when the thread cannot be started.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tessary/src/error/future_result.h"

namespace tessary {

class WatchCallback {
 public:
  explicit WatchCallback(std::function<void()> callable)
      : callable_(std::make_shared<const std::function<void()>>(std::move(callable))) {}

  void operator()() const { (*callable_)(); }

 private:
  std::shared_ptr<const std::function<void()>> callable_;
};

// Keeps one subscription alive; dropping the last copy ends it.
class WatchHandle {
 public:
  // A handle that is subscribed nowhere (what a caller holds before it
  // subscribes).
  WatchHandle() = default;
  explicit WatchHandle(std::shared_ptr<const WatchCallback> callback) : callback_(std::move(callback)) {}

  // A handle over a fresh holder that no list knows.
  [[nodiscard]] static WatchHandle create(WatchCallback callback) {
    return WatchHandle(std::make_shared<const WatchCallback>(std::move(callback)));
  }

  [[nodiscard]] const std::shared_ptr<const WatchCallback>& callback() const noexcept { return callback_; }

 private:
  std::shared_ptr<const WatchCallback> callback_;
};

class WatchCallbackList {
 public:
  WatchCallbackList() = default;
  WatchCallbackList(const WatchCallbackList&) = delete;
  WatchCallbackList& operator=(const WatchCallbackList&) = delete;

  [[nodiscard]] WatchHandle subscribe(WatchCallback callback);

  // Removes entries whose handles are gone (moving the last entry into the
  // freed place), then runs the live callbacks on a new "watch-callbacks"
  // thread. With no live callback the result is already complete and no
  // thread starts.
  [[nodiscard]] FutureResult<void> broadcast();

  // Entries currently in the list, live or dead (for tests).
  [[nodiscard]] std::size_t num_entries() const;

 private:
  mutable std::mutex router_;
  std::vector<std::weak_ptr<const WatchCallback>> callbacks_;
};

}  // namespace tessary
