// Warmers, and the state that runs them over every new searcher generation.
//
// A `Warmer` prepares a new generation (`warm`) and is told which
// generations are still alive (`garbage_collect`). The reader keeps weak
// references to its warmers; dead ones are pruned on every use. With no live
// warmer, warming does nothing at all: no thread starts and no generation id
// is recorded (the engine registers no warmer).
//
// `warm_new_searcher_generation` runs under the warming mutex: it starts the
// GC thread on first need, records the generation's id, and runs every live
// warmer's `warm` on the caller (one warmer, or one warming thread) or on a
// pool of min(threads, warmers) threads named "tessary-warm-<i>", built for
// this warming and dropped after it. The first error is returned.
//
// The GC thread "tessary-warm-gc" ticks every second (first tick one second
// after it starts). On a tick it lists the live generations and, when one
// that warmers saw is gone, calls every live warmer's `garbage_collect` with
// the live list and then remembers the live ids. It holds only a weak
// reference to the state and its own stop signal; the last copy of the
// `WarmingState` to go stops and joins it before releasing the state, so the
// thread never outlives the reader. Only a warmer whose `garbage_collect`
// drops the last copy (on the GC thread itself) leaves that thread to end on
// its own after the tick. A failed start is SystemError "Failed to spawn
// warmer GC thread".
//
// Thread safety: copies of a `WarmingState` share one state; every
// operation may be called from any thread. The mutex is held during a whole
// warming and during garbage collection, so warmers never run concurrently
// with `garbage_collect`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "tessary/common/thread_pool.h"
#include "tessary/src/core/searcher.h"
#include "tessary/src/core/searcher_generation.h"
#include "tessary/src/error/tessary_error.h"

namespace tessary {

class Warmer {
 public:
  Warmer() = default;
  Warmer(const Warmer&) = delete;
  Warmer& operator=(const Warmer&) = delete;
  virtual ~Warmer() = default;

  [[nodiscard]] virtual TessaryResult<void> warm(const Searcher& searcher) = 0;
  virtual void garbage_collect(std::span<const TrackedGeneration> live_generations) = 0;
};

class WarmingState {
 public:
  // `spawner` starts the GC thread (tests replace it).
  WarmingState(std::size_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
               GenerationInventory inventory,
               ThreadPool::ThreadSpawner spawner = ThreadPool::default_spawner());

  [[nodiscard]] TessaryResult<void> warm_new_searcher_generation(const Searcher& searcher) const;

  // Whether the GC thread was started.
  [[nodiscard]] bool gc_thread_started() const;
  // The generation ids warmers saw that were alive at the last collection.
  [[nodiscard]] std::set<std::uint64_t> warmed_generation_ids() const;

  struct Inner;
  struct Owner;

 private:
  std::shared_ptr<Owner> owner_;
};

}  // namespace tessary
