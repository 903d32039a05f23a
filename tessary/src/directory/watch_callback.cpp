#include "tessary/src/directory/watch_callback.h"

#include <algorithm>
#include <utility>

#include "tessary/src/directory/posix_file.h"

namespace tessary {
namespace {

constexpr const char* CALLBACK_FAILURE_TEXT = "One of the callback panicked.";

using watch_detail::Subscription;

// Runs one subscription's callback unless its last handle is gone. The
// callback is destroyed here only when its last handle was dropped by the
// callback itself, after the run.
void run_one(Subscription& subscription) {
  const std::thread::id self = std::this_thread::get_id();
  const WatchCallback* callback = nullptr;
  {
    std::lock_guard lock(subscription.mutex);
    if (!subscription.subscribed || !subscription.callback) return;
    subscription.runners.push_back(self);
    callback = &*subscription.callback;
  }
  // Leaves the runners (and takes an orphaned callback out) whether the
  // callback returns or throws.
  struct Finish {
    Subscription& subscription;
    std::thread::id self;
    ~Finish() {
      std::optional<WatchCallback> orphan;
      {
        std::lock_guard lock(subscription.mutex);
        auto& runners = subscription.runners;
        runners.erase(std::find(runners.begin(), runners.end(), self));
        if (subscription.orphaned && runners.empty()) {
          orphan = std::move(subscription.callback);
          subscription.callback.reset();
        }
      }
      subscription.idle.notify_all();
    }
  };
  Finish finish{subscription, self};
  (*callback)();
}

}  // namespace

namespace watch_detail {

Guard::~Guard() {
  std::optional<WatchCallback> doomed;
  {
    std::unique_lock lock(subscription_->mutex);
    subscription_->subscribed = false;
    const auto& runners = subscription_->runners;
    if (std::find(runners.begin(), runners.end(), std::this_thread::get_id()) != runners.end()) {
      // Dropped by the callback itself: it cannot be destroyed while it runs.
      subscription_->orphaned = true;
      return;
    }
    subscription_->idle.wait(lock, [&] { return subscription_->runners.empty(); });
    doomed = std::move(subscription_->callback);
    subscription_->callback.reset();
  }
  // `doomed` (and whatever the callback holds) goes here, on the dropping
  // thread, after the lock is released.
}

}  // namespace watch_detail

WatchCallbackList::~WatchCallbackList() {
  std::vector<Runner> runners;
  {
    std::lock_guard<std::mutex> lock(router_);
    runners.swap(runners_);
  }
  const std::thread::id self = std::this_thread::get_id();
  for (Runner& runner : runners) {
    if (runner.thread.get_id() == self) {
      runner.thread.detach();  // the list died on this very thread, which ends right after
    } else {
      runner.thread.join();
    }
  }
}

WatchHandle WatchCallbackList::subscribe(WatchCallback callback) {
  auto subscription = std::make_shared<Subscription>(std::move(callback));
  WatchHandle handle(std::make_shared<watch_detail::Guard>(subscription));
  std::lock_guard<std::mutex> lock(router_);
  callbacks_.push_back(std::move(subscription));
  return handle;
}

std::size_t WatchCallbackList::num_entries() const {
  std::lock_guard<std::mutex> lock(router_);
  return callbacks_.size();
}

bool WatchCallbackList::runs_on_this_thread() const {
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(router_);
  return std::any_of(runners_.begin(), runners_.end(),
                     [&](const Runner& runner) { return runner.thread.get_id() == self; });
}

std::vector<std::thread> WatchCallbackList::take_finished_locked() {
  std::vector<std::thread> finished;
  std::size_t i = 0;
  while (i < runners_.size()) {
    if (runners_[i].done->load()) {
      finished.push_back(std::move(runners_[i].thread));
      runners_[i] = std::move(runners_.back());
      runners_.pop_back();
    } else {
      ++i;
    }
  }
  return finished;
}

// GCC 12 (with -fsanitize=thread) takes the empty error of the moved result
// for maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
FutureResult<void> WatchCallbackList::broadcast() {
  std::vector<std::shared_ptr<Subscription>> live;
  std::vector<std::thread> finished;
  auto [result, sender] = FutureResult<void>::create(CALLBACK_FAILURE_TEXT);
  {
    std::lock_guard<std::mutex> lock(router_);
    finished = take_finished_locked();
    std::size_t i = 0;
    while (i < callbacks_.size()) {
      bool subscribed = false;
      {
        std::lock_guard<std::mutex> entry_lock(callbacks_[i]->mutex);
        subscribed = callbacks_[i]->subscribed;
      }
      if (subscribed) {
        live.push_back(callbacks_[i]);
        ++i;
      } else {
        callbacks_[i] = std::move(callbacks_.back());
        callbacks_.pop_back();
      }
    }
    if (!live.empty()) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        // The thread holds the subscriptions and the sender only, never the
        // list: the list may be destroyed while the thread runs.
        std::thread thread([subscriptions = std::move(live), sender = std::move(sender), done]() mutable {
          posix::set_current_thread_name("watch-callbacks");
          try {
            for (const auto& subscription : subscriptions) run_one(*subscription);
            sender.send({});
          } catch (...) {
            // The sender dies unsent: the waiter learns that a callback failed.
          }
          subscriptions.clear();
          done->store(true);
        });
        runners_.push_back(Runner{std::move(thread), std::move(done)});
      } catch (...) {
        // The unstarted task took the sender with it; a waiter sees the failure.
      }
    } else {
      sender.send({});
    }
  }
  for (std::thread& thread : finished) thread.join();
  return std::move(result);
}

#pragma GCC diagnostic pop

}  // namespace tessary
