// Short busy waits for hand-offs between threads that take microseconds,
// where blocking on a condition variable and waking again would cost more
// than the wait itself.
#pragma once

#include <sched.h>

#include <chrono>
#include <thread>

namespace quorvex {

// Tells the processor that this is a spin loop: the waiting thread gives its
// core's resources to a sibling thread and leaves the loop without a
// pipeline flush.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Whether the calling thread may run on more than one processor. A thread
// confined to one must not spin for another thread: they would only take
// turns on it.
inline bool may_run_on_two_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return true;
  return CPU_COUNT(&set) > 1;
}

namespace spin_wait_detail {

// The one loop behind `poll_until` and `spin_until`. The clock costs more
// than a pause, so it is read only every 64 rounds.
template <bool YIELDS, class Done>
bool wait_until(Done& done, std::chrono::microseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    cpu_relax();
    if (i % 64 == 0) {
      if (std::chrono::steady_clock::now() >= until) return done();
      if constexpr (YIELDS) std::this_thread::yield();
    }
  }
}

}  // namespace spin_wait_detail

// Calls `done` until it answers true or `limit` has passed, and returns its
// last answer. Every few microseconds it yields, so that on a crowded
// machine the thread waited for (or one sharing this core) is not kept off
// the processor by the wait.
template <class Done>
bool poll_until(Done&& done, std::chrono::microseconds limit) {
  return spin_wait_detail::wait_until<true>(done, limit);
}

// `poll_until` without the yields, so the wait ends within a pause of
// `done` turning true: for a thread that the other one does not need the
// processor of (see `may_run_on_two_processors`).
template <class Done>
bool spin_until(Done&& done, std::chrono::microseconds limit) {
  return spin_wait_detail::wait_until<false>(done, limit);
}

// Calls `done` until it answers true or `limit` has passed, yielding the
// processor between calls, and returns its last answer: for a thread that
// shares its one processor with the thread it waits for, where every round
// spent other than yielding is time taken from that thread.
template <class Done>
bool yield_until(Done&& done, std::chrono::microseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    std::this_thread::yield();
    if (std::chrono::steady_clock::now() >= until) return done();
  }
  return true;
}

}  // namespace quorvex
