// `BesideWorker`: one thread of its own that runs a task beside its caller,
// for work that should overlap a blocking call of the caller (a log sync).
//
// Waking a blocked thread costs tens of microseconds, as much as a fifth of a
// sync, and a task that starts that late ends after the sync. A worker that
// never blocks costs a processor (a pool worker with nothing to do spins
// through every sync). This one spins for a while after each task, so the
// next write of a burst finds it awake, and then blocks on a condition
// variable: between bursts it costs nothing. Its caller likewise spins
// briefly for a task that outlasts the sync before it blocks. When the
// process may use only one processor neither spins: both poll for a shorter
// while and yield at every look, so the thread waited for gets the processor
// at once (a pause between looks would only delay it).
//
// The hand-off is one atomic state word on a cache line of its own: a
// `start` that finds the worker spinning changes that word and makes no
// system call; only a worker (or caller) that went to sleep is woken through
// the mutex and a condition variable.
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
// which must not run while a task is in flight. A child process forked
// after the thread started has no such thread: there `start` returns false
// and the destructor leaves the thread alone, so a task is never handed to a
// thread that will not run it.
//
// Thread safety: any number of threads may call `start` at once; `finish` is
// called once, by the thread whose `start` returned true. The state word
// decides who owns the task: the caller that claimed it from Idle, the
// worker once it moved Posted to Running, the caller again once the worker
// stored Done (or once it took a Posted task back). A sleeper publishes its
// flag and then reads the state; a waker publishes the state and then reads
// the flag (all sequentially consistent), so one of them sees the other, and
// the mutex orders the sleeper's last look with the waker's notification.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace quorvex::store {

class BesideWorker {
 public:
  // How long the worker spins for the next task after one ended, and how
  // long `finish` spins for a running task to end, before either blocks.
  // Between two writes of a tight loop lie the rest of the sync, the apply
  // and the caller's own work (converting its arguments in Python): several
  // hundred microseconds, which the worker's spin covers twice over. A
  // wake-up costs about 30 microseconds, which bounds what `finish` may
  // spend instead.
  // On a single processor the worker's poll yields and lasts only
  // `SHARED_IDLE_POLL`. It stays awake there all the same: a log sync
  // usually waits twice (the data, then the disk's cache flush), and a
  // caller woken from the first wait takes the processor at once from a
  // worker that keeps yielding, but waits behind a worker just woken from
  // its sleep until the task ends; the sync's second step then starts only
  // after the task, with the processor idle while it runs.
  static constexpr std::chrono::microseconds IDLE_POLL{1500};
  static constexpr std::chrono::microseconds SHARED_IDLE_POLL{200};
  static constexpr std::chrono::microseconds FINISH_POLL{50};

  BesideWorker() = default;
  ~BesideWorker();
  BesideWorker(const BesideWorker&) = delete;
  BesideWorker& operator=(const BesideWorker&) = delete;

  [[nodiscard]] bool start(const std::function<void()>& task);
  void finish();

 private:
  // Claimed: a caller owns the word while it hands a task over; Posted:
  // handed over, not yet taken; Running: the worker runs it; Done: the
  // worker ended it and its caller has not collected it yet.
  enum class State : std::uint32_t { Idle, Claimed, Posted, Running, Done };

  void run();
  bool ensure_thread();
  // False when the worker is to stop.
  bool await_posted();
  void await_done();
  // Waits until `ready()`: first awake for a short while (spinning for
  // `spin_for` when the threads may spin, else yielding for `poll_for`),
  // then asleep on `wake` with `asleep` set, so that the other side
  // notifies. `ready` must read the state sequentially consistently. True
  // when it slept.
  template <class Ready>
  bool wait_then_sleep(const Ready& ready, std::chrono::microseconds spin_for,
                       std::chrono::microseconds poll_for, std::atomic<bool>& asleep,
                       std::condition_variable& wake);

  struct alignas(64) HandOff {
    std::atomic<State> state{State::Idle};
    std::atomic<bool> worker_asleep{false};
    std::atomic<bool> caller_asleep{false};
    // Whether the threads may spin: they may use a processor each.
    std::atomic<bool> may_spin{false};
    // Written by the caller in Claimed, read by the worker after Running.
    const std::function<void()>* task = nullptr;
  };
  HandOff hand_off_;
  // Written by the worker before it stores Done, read by the caller after.
  std::exception_ptr failure_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable done_;
  std::thread thread_;
  // The process that started `thread_`.
  pid_t thread_process_ = 0;
};

}  // namespace quorvex::store
