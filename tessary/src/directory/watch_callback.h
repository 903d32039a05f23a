// Subscriptions to changes of an index's meta file.
//
// A `WatchCallback` is a shared, thread-safe callable. `subscribe` hands back
// a `WatchHandle`; the subscription lasts exactly as long as that handle (or
// a copy of it). `broadcast` runs every live callback, in list order, on one
// new thread named "watch-callbacks" and hands back a `FutureResult<void>`
// that completes when they have all run.
//
// Lifetime: the list owns its "watch-callbacks" threads. Finished ones are
// joined at the next broadcast, the rest when the list is destroyed. The
// only exception is a list destroyed on one of its own threads (a callback
// dropped the last owner of the directory holding the list): that thread
// cannot join itself and is left to end on its own; it touches nothing of
// the list any more. The callback itself is owned by its handles: dropping
// the last handle waits while the callback runs on another thread and then
// destroys it on the dropping thread, so no "watch-callbacks" thread ever
// ends up owning what a callback holds. A handle dropped by its own callback
// cannot wait; the callback is then destroyed by the thread that ran it,
// right after it returns.
//
// Thread safety: every operation may be called from any thread. The list is
// guarded by one mutex, held only to edit or copy the list; callbacks never
// run under it and never on the calling thread, so a callback may subscribe,
// broadcast or use the directory that broadcast it. Dropping the last handle
// of a callback that is running blocks until it returns: do not drop it
// while holding something that callback waits for.
//
// Errors: a callback that throws stops the remaining callbacks of that
// broadcast and leaves its result unsent; a waiter then gets
// `TessaryError::SystemError` "One of the callback panicked.". The same
// happens when the thread cannot be started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

namespace watch_detail {

// One subscription, shared by the list, the threads running it and its
// handles (through `Guard`). The callable stays here while the
// subscription lives; its last handle takes it out.
struct Subscription {
  explicit Subscription(WatchCallback callable) : callback(std::move(callable)) {}

  std::mutex mutex;
  std::condition_variable idle;
  std::optional<WatchCallback> callback;
  // Threads running the callback right now.
  std::vector<std::thread::id> runners;
  bool subscribed = true;
  // The last handle went on a thread running the callback: the last runner
  // destroys the callback.
  bool orphaned = false;
};

// Ends the subscription when the last handle goes (see the header comment).
class Guard {
 public:
  explicit Guard(std::shared_ptr<Subscription> subscription) : subscription_(std::move(subscription)) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

 private:
  std::shared_ptr<Subscription> subscription_;
};

}  // namespace watch_detail

// Keeps one subscription alive; dropping the last copy ends it.
class WatchHandle {
 public:
  // A handle that is subscribed nowhere (what a caller holds before it
  // subscribes).
  WatchHandle() = default;

 private:
  friend class WatchCallbackList;
  explicit WatchHandle(std::shared_ptr<watch_detail::Guard> guard) : guard_(std::move(guard)) {}

  std::shared_ptr<watch_detail::Guard> guard_;
};

class WatchCallbackList {
 public:
  WatchCallbackList() = default;
  WatchCallbackList(const WatchCallbackList&) = delete;
  WatchCallbackList& operator=(const WatchCallbackList&) = delete;
  // Joins the "watch-callbacks" threads still running (see the header
  // comment for the one exception).
  ~WatchCallbackList();

  [[nodiscard]] WatchHandle subscribe(WatchCallback callback);

  // Removes entries whose handles are gone (moving the last entry into the
  // freed place), then runs the live callbacks on a new "watch-callbacks"
  // thread. With no live callback the result is already complete and no
  // thread starts.
  [[nodiscard]] FutureResult<void> broadcast();

  // Entries currently in the list, live or dead (for tests).
  [[nodiscard]] std::size_t num_entries() const;

  // Whether the calling thread is one of this list's "watch-callbacks"
  // threads.
  [[nodiscard]] bool runs_on_this_thread() const;

 private:
  struct Runner {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Takes the finished threads out of `runners_`; the caller joins them
  // outside the lock.
  std::vector<std::thread> take_finished_locked();

  mutable std::mutex router_;
  std::vector<std::shared_ptr<watch_detail::Subscription>> callbacks_;
  std::vector<Runner> runners_;
};

}  // namespace tessary
