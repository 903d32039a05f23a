// `TaskFence`: makes the start and the end of a oneTBB parallel region
// visible to ThreadSanitizer.
//
// oneTBB hands tasks to its workers and waits for them inside libtbb, which
// is not instrumented, so TSan cannot see that the tasks start after the
// caller's writes or that they finish before the caller goes on. The caller
// `publish`es before the region and `collect`s after it; every task calls
// `enter` first and `leave` last. The acquire/release pairs are real
// synchronisation (one load and one read-modify-write per task), so the
// fence adds no assumption beyond what oneTBB already guarantees.
#pragma once

#include <atomic>
#include <cstddef>

namespace quorvex {

class TaskFence {
 public:
  void publish() { started_.store(true, std::memory_order_release); }
  void enter() const { (void)started_.load(std::memory_order_acquire); }
  void leave() { finished_.fetch_add(1, std::memory_order_acq_rel); }
  void collect() const { (void)finished_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> started_{false};
  std::atomic<std::size_t> finished_{0};
};

// Calls fence.enter() on construction and fence.leave() on destruction.
class TaskFenceScope {
 public:
  explicit TaskFenceScope(TaskFence& fence) : fence_(fence) { fence_.enter(); }
  ~TaskFenceScope() { fence_.leave(); }
  TaskFenceScope(const TaskFenceScope&) = delete;
  TaskFenceScope& operator=(const TaskFenceScope&) = delete;

 private:
  TaskFence& fence_;
};

}  // namespace quorvex
