#include "src/vector/store/beside_worker.h"

#include <pthread.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "src/common/spin_wait.h"

namespace quorvex::store {

BesideWorker::~BesideWorker() {
  if (thread_.joinable() && thread_process_ != ::getpid()) {
    // Forked: the thread lives on in the parent only.
    thread_.detach();
    return;
  }
  stopping_.store(true, std::memory_order_seq_cst);
  { const std::lock_guard lock(mutex_); }
  posted_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool BesideWorker::ensure_thread() {
  if (thread_.joinable()) return thread_process_ == ::getpid();
  hand_off_.may_spin.store(may_run_on_two_processors(), std::memory_order_relaxed);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  thread_process_ = ::getpid();
  (void)pthread_setname_np(thread_.native_handle(), "quorvex-beside");
  return true;
}

bool BesideWorker::start(const std::function<void()>& task) {
  State idle = State::Idle;
  if (!hand_off_.state.compare_exchange_strong(idle, State::Claimed, std::memory_order_acquire)) return false;
  if (!ensure_thread()) {
    hand_off_.state.store(State::Idle, std::memory_order_release);
    return false;
  }
  hand_off_.task = &task;
  hand_off_.state.store(State::Posted, std::memory_order_seq_cst);
  if (hand_off_.worker_asleep.load(std::memory_order_seq_cst)) {
    // Taken so that the notification cannot fall between the worker's last
    // look at the state and its wait.
    { const std::lock_guard lock(mutex_); }
    posted_.notify_one();
  }
  return true;
}

void BesideWorker::finish() {
  const std::function<void()>* task = hand_off_.task;
  State posted = State::Posted;
  if (hand_off_.state.compare_exchange_strong(posted, State::Idle, std::memory_order_acq_rel)) {
    // Taken back before the worker picked it up: running it here is sooner
    // than waiting for the worker to be scheduled.
    (*task)();
    return;
  }
  await_done();
  const std::exception_ptr failure = std::exchange(failure_, nullptr);
  hand_off_.state.store(State::Idle, std::memory_order_release);
  if (failure) std::rethrow_exception(failure);
}

template <class Ready>
bool BesideWorker::wait_then_sleep(const Ready& ready, std::chrono::microseconds spin_for,
                                   std::chrono::microseconds poll_for, std::atomic<bool>& asleep,
                                   std::condition_variable& wake) {
  const bool awake = hand_off_.may_spin.load(std::memory_order_relaxed) ? spin_until(ready, spin_for)
                                                                         : yield_until(ready, poll_for);
  if (awake) return false;
  std::unique_lock lock(mutex_);
  asleep.store(true, std::memory_order_seq_cst);
  wake.wait(lock, ready);
  asleep.store(false, std::memory_order_relaxed);
  return true;
}

void BesideWorker::await_done() {
  const auto done = [&] { return hand_off_.state.load(std::memory_order_seq_cst) == State::Done; };
  (void)wait_then_sleep(done, FINISH_POLL, FINISH_POLL, hand_off_.caller_asleep, done_);
}

bool BesideWorker::await_posted() {
  const auto ready = [&] {
    return hand_off_.state.load(std::memory_order_seq_cst) == State::Posted ||
           stopping_.load(std::memory_order_seq_cst);
  };
  if (wait_then_sleep(ready, IDLE_POLL, SHARED_IDLE_POLL, hand_off_.worker_asleep, posted_)) {
    // The processors the thread may use are looked up again only after a
    // sleep, not after every task: the look is a system call, and a stale
    // answer on a thread newly confined to one processor makes its next
    // brief wait run out, which leads here.
    hand_off_.may_spin.store(may_run_on_two_processors(), std::memory_order_relaxed);
  }
  return !stopping_.load(std::memory_order_acquire);
}

void BesideWorker::run() {
  while (await_posted()) {
    // The caller may have taken the task back meanwhile; then the word is
    // no longer Posted and this looks again.
    State posted = State::Posted;
    if (!hand_off_.state.compare_exchange_strong(posted, State::Running, std::memory_order_acq_rel)) continue;
    const std::function<void()>* task = hand_off_.task;
    std::exception_ptr failure;
    try {
      (*task)();
    } catch (...) {
      failure = std::current_exception();
    }
    failure_ = failure;
    hand_off_.state.store(State::Done, std::memory_order_seq_cst);
    if (hand_off_.caller_asleep.load(std::memory_order_seq_cst)) {
      { const std::lock_guard lock(mutex_); }
      done_.notify_one();
    }
  }
}

}  // namespace quorvex::store
