#include "src/vector/store/beside_worker.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "src/common/spin_wait.h"

namespace quorvex::store {
namespace {

// Polls until `flag` is set or `limit` has passed.
void poll_for(const std::atomic<bool>& flag, std::chrono::microseconds limit) {
  (void)poll_until([&] { return flag.load(std::memory_order_acquire); }, limit);
}

}  // namespace

BesideWorker::~BesideWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  posted_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool BesideWorker::ensure_thread_locked() {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  (void)pthread_setname_np(thread_.native_handle(), "quorvex-beside");
  return true;
}

bool BesideWorker::start(const std::function<void()>& task) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Idle || !ensure_thread_locked()) return false;
    state_ = State::Posted;
    task_ = &task;
    posted_hint_.store(true, std::memory_order_release);
  }
  posted_.notify_one();
  return true;
}

void BesideWorker::finish() {
  std::unique_lock lock(mutex_);
  if (state_ == State::Posted) {
    // Taken back before the worker woke: running it here is sooner than
    // waiting for the worker to be scheduled.
    const std::function<void()>* task = std::exchange(task_, nullptr);
    state_ = State::Idle;
    posted_hint_.store(false, std::memory_order_relaxed);
    lock.unlock();
    (*task)();
    return;
  }
  if (state_ != State::Done) {
    lock.unlock();
    poll_for(done_hint_, FINISH_POLL);
    lock.lock();
    done_.wait(lock, [&] { return state_ == State::Done; });
  }
  state_ = State::Idle;
  done_hint_.store(false, std::memory_order_relaxed);
  const std::exception_ptr failure = std::exchange(failure_, nullptr);
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

void BesideWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    posted_.wait(lock, [&] { return state_ == State::Posted || stopping_; });
    if (state_ != State::Posted) return;
    state_ = State::Running;
    posted_hint_.store(false, std::memory_order_relaxed);
    const std::function<void()>* task = std::exchange(task_, nullptr);
    lock.unlock();
    std::exception_ptr failure;
    try {
      (*task)();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    failure_ = failure;
    state_ = State::Done;
    done_hint_.store(true, std::memory_order_release);
    done_.notify_one();
    lock.unlock();
    poll_for(posted_hint_, IDLE_POLL);
    lock.lock();
  }
}

}  // namespace quorvex::store
