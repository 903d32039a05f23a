// `first_failing_index`: the check of a whole batch before any of it is
// written, on the pool when the batch is long, giving the item a pass in
// batch order would stop at.
#pragma once

#include <atomic>
#include <cstddef>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "src/common/task_fence.h"

namespace quorvex::store {

// The lowest index in [0, n) for which `passes(i)` is false, or n when every
// index passes. From 2,048 indexes on, the checks run on the pool in an
// isolated region (the caller may hold the store's locks): `passes` then runs
// on several threads at once, each index at most once, and may run for
// indexes past the answer, which it must not record as written.
template <class Passes>
[[nodiscard]] std::size_t first_failing_index(std::size_t n, Passes&& passes) {
  constexpr std::size_t GRAIN = 1024;
  if (n < 2 * GRAIN) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!passes(i)) return i;
    }
    return n;
  }
  std::atomic<std::size_t> first_failing{n};
  TaskFence fence;
  fence.publish();
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, GRAIN), [&](const tbb::blocked_range<std::size_t>& range) {
      const TaskFenceScope scope(fence);
      for (std::size_t i = range.begin(); i != range.end(); ++i) {
        if (i >= first_failing.load(std::memory_order_relaxed)) return;
        if (passes(i)) continue;
        std::size_t seen = first_failing.load(std::memory_order_relaxed);
        while (i < seen && !first_failing.compare_exchange_weak(seen, i)) {}
        return;
      }
    });
  });
  fence.collect();
  return first_failing.load();
}

}  // namespace quorvex::store
