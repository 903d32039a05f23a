// `BesideWorker`: one thread of its own that runs a task beside its caller,
// for work that should overlap a blocking call of the caller (a log sync).
//
// Waking a blocked thread costs tens of microseconds, as much as a fifth of a
// sync, and a task that starts that late ends after the sync. A worker that
// never blocks costs a processor (a pool worker with nothing to do spins
// through every sync). This one polls for a short while after each task, so
// the next write of a burst finds it awake, and then blocks on a condition
// variable: between bursts it costs nothing. Its caller likewise polls
// briefly for a task that outlasts the sync before it blocks.
//
// Use: `start(task)` hands `task` over and returns true when no other task
// is in flight; the caller must then call `finish()` before `task`, or what
// it touches, goes away. `finish` runs the task on the calling thread if the
// worker has not picked it up yet (a busy machine may not schedule the
// worker before the caller's blocking call returns), else waits for the
// worker to end it, and rethrows what the task threw. When `start` returns
// false (another caller's task is in flight, or no thread could be started)
// the caller runs the task itself.
//
// The thread starts at the first `start` and is joined by the destructor,
// which must not run while a task is in flight.
//
// Thread safety: any number of threads may call `start` at once; `finish` is
// called once, by the thread whose `start` returned true. `mutex_` guards the
// state; the two atomic flags only tell a polling thread when to look.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvex::store {

class BesideWorker {
 public:
  // How long the worker polls for the next task after one ended, and how
  // long `finish` polls for a running task to end, before either blocks.
  // Between two writes of a tight loop lie the rest of the sync, the apply
  // and the caller's own work, about 100 microseconds: the worker's poll
  // covers that twice over. A wake-up costs about 30 microseconds, which
  // bounds what `finish` may spend instead.
  static constexpr std::chrono::microseconds IDLE_POLL{200};
  static constexpr std::chrono::microseconds FINISH_POLL{50};

  BesideWorker() = default;
  ~BesideWorker();
  BesideWorker(const BesideWorker&) = delete;
  BesideWorker& operator=(const BesideWorker&) = delete;

  [[nodiscard]] bool start(const std::function<void()>& task);
  void finish();

 private:
  // Posted: handed over, not yet taken; Running: the worker runs it; Done:
  // the worker ended it and its caller has not collected it yet.
  enum class State { Idle, Posted, Running, Done };

  void run();
  bool ensure_thread_locked();

  std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable done_;
  State state_ = State::Idle;
  const std::function<void()>* task_ = nullptr;
  std::exception_ptr failure_;
  bool stopping_ = false;
  std::atomic<bool> posted_hint_{false};
  std::atomic<bool> done_hint_{false};
  std::thread thread_;
};

}  // namespace quorvex::store
