// A fixed number of named threads that run jobs in submission order.
//
// `ThreadPool::create` starts `num_threads` threads named prefix + index
// ("merge_thread_0", ...), cut to the 15 bytes Linux keeps. Jobs wait in one
// FIFO queue; with one thread they run one after the other in submission
// order. Every job runs inside a catch-all: an exception that escapes it is
// handed to the pool's failure handler when there is one and is dropped
// otherwise, and the thread goes on with the next job. The job object (and
// whatever it owns) is destroyed on the pool thread right after it ran.
//
// `shutdown` refuses new jobs, lets the threads run every job already queued,
// and joins them; the destructor calls it. A thread never joins itself:
// should the last owner of a pool be dropped by a job running on that very
// pool, `shutdown` joins the pool's other threads and leaves the calling one
// to end on its own once its job is destroyed (`release`); it touches nothing
// but the queue it shares by reference count. That thread is the only one a
// pool ever leaves unjoined.
//
// Thread safety: `submit` may be called from any thread, including the
// pool's own; `shutdown` and destruction belong to the owner.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "src/common/result.h"

namespace tessary {

// A move-only callable taking nothing, for jobs that own move-only values
// (std::function requires copyable targets).
class Job {
 public:
  Job() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
  Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: any callable converts

  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void operator()() { impl_->run(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Names `thread` for the system's tools, cut to the 15 bytes Linux keeps.
void set_thread_name(std::thread& thread, const std::string& name);

class ThreadPool {
 public:
  // Receives the exception of a job that threw.
  using FailureHandler = std::function<void(std::exception_ptr)>;
  // Starts one thread running `body`; throws std::system_error when the
  // platform cannot. Tests replace it to make spawning fail.
  using ThreadSpawner = std::function<std::thread(std::function<void()> body)>;

  struct Options {
    std::string name_prefix;
    std::size_t num_threads = 1;
    FailureHandler on_failure;
  };

  // The spawner that creates a plain std::thread.
  [[nodiscard]] static ThreadSpawner default_spawner();

  // Starts the threads. When one cannot be started, those already running
  // are stopped and joined and the platform's error code is returned.
  [[nodiscard]] static quorvex::Result<ThreadPool, std::error_code> create(Options options,
                                                                         const ThreadSpawner& spawner);
  [[nodiscard]] static quorvex::Result<ThreadPool, std::error_code> create(Options options) {
    return create(std::move(options), default_spawner());
  }

  ThreadPool(ThreadPool&&) noexcept = default;
  ThreadPool& operator=(ThreadPool&&) = delete;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  ~ThreadPool() { shutdown(); }

  // Queues `job`. False (and `job` destroyed on the calling thread) once the
  // pool is shutting down.
  bool submit(Job job) const;

  // See the header comment. Idempotent.
  void shutdown();
  // For owners dropped on a pool thread (of this pool or another): refuses
  // new jobs, lets the threads finish the queue and joins every one of them
  // but the calling thread, which ends on its own right after its job.
  // Do not call it from a job that another job of this pool waits for.
  void release();
  // Whether the calling thread is one of this pool's.
  [[nodiscard]] bool runs_on_this_thread() const noexcept;

  [[nodiscard]] std::size_t num_threads() const noexcept { return threads_.size(); }

  struct State;

 private:
  explicit ThreadPool(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace tessary
