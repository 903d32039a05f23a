/*
 * Runs queued jobs on a fixed set of threads that share one mutex-guarded state block. Each thread
 * owns a reference to that block, so the queue outlives the pool object when a thread is left to
 * end by itself. submit appends a job and wakes one thread. shutdown and release set the stopping
 * flag under the lock, wake the threads and join them, and a thread leaves its loop only once the
 * queue is empty.
 */
#include "tessary/common/thread_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace tessary {

struct ThreadPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> queue;
  bool stopping = false;
  FailureHandler on_failure;
};

void set_thread_name(std::thread& thread, const std::string& name) {
  // Linux keeps 15 bytes of a thread name and refuses longer ones.
  char truncated[16];
  std::strncpy(truncated, name.c_str(), sizeof truncated - 1);
  // strncpy writes no terminator when the name fills the 15 copied bytes.
  truncated[sizeof truncated - 1] = '\0';
  (void)::pthread_setname_np(thread.native_handle(), truncated);
}

namespace {

void run_jobs(const std::shared_ptr<ThreadPool::State>& state) {
  while (true) {
    Job job;
    {
      std::unique_lock lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      // Tests the queue, not the flag: an empty queue here implies stopping, while a stopping pool
      // with jobs left keeps draining them.
      if (state->queue.empty()) return;
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    try {
      job();
    } catch (...) {
      if (state->on_failure) {
        try {
          state->on_failure(std::current_exception());
        } catch (...) {
          // A failing handler must not end the thread either.
        }
      }
    }
    // The job's values go here, on the pool thread, before the next wait.
    job = Job();
  }
}

}  // namespace

ThreadPool::ThreadSpawner ThreadPool::default_spawner() {
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

quorvex::Result<ThreadPool, std::error_code> ThreadPool::create(Options options, const ThreadSpawner& spawner) {
  auto state = std::make_shared<State>();
  state->on_failure = std::move(options.on_failure);
  // The pool exists before its first thread, so a failed spawn at index 2 can still stop and join
  // threads 0 and 1 through it.
  ThreadPool pool(state);
  pool.threads_.reserve(options.num_threads);
  for (std::size_t i = 0; i < options.num_threads; ++i) {
    try {
      pool.threads_.push_back(spawner([state] { run_jobs(state); }));
    } catch (const std::system_error& error) {
      pool.shutdown();
      return quorvex::make_error(error.code());
    }
    set_thread_name(pool.threads_.back(), options.name_prefix + std::to_string(i));
  }
  return pool;
}

bool ThreadPool::submit(Job job) const {
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the lock that guards the flag's change, so an accepted job is in the queue
    // before the threads can see stopping and quit.
    if (state_->stopping) return false;
    state_->queue.push_back(std::move(job));
  }
  state_->wake.notify_one();
  return true;
}

void ThreadPool::shutdown() {
  if (!state_) return;  // moved from
  if (runs_on_this_thread()) {
    release();
    return;
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  // With no threads left, a second call finds nothing to join.
  threads_.clear();
}

void ThreadPool::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& thread : threads_) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == self) {
      thread.detach();  // it cannot join itself; its loop ends after this job
    } else {
      thread.join();
    }
  }
  threads_.clear();
}

bool ThreadPool::runs_on_this_thread() const noexcept {
  const std::thread::id self = std::this_thread::get_id();
  for (const std::thread& thread : threads_) {
    if (thread.get_id() == self) return true;
  }
  return false;
}

}  // namespace tessary
