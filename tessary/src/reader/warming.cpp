#include "tessary/src/reader/warming.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "src/common/result.h"
#include "tessary/src/index/executor.h"

namespace tessary {
namespace {

constexpr auto GC_INTERVAL = std::chrono::seconds(1);

}  // namespace

struct WarmingState::Inner {
  // What the GC thread shares with its owner: the stop signal. The thread
  // holds it strongly, so it outlives the owner when the thread is left to
  // end alone.
  struct GcSignal {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
  };

  Inner(std::size_t num_warming_threads_in, std::vector<std::weak_ptr<Warmer>> warmers_in,
        GenerationInventory inventory_in, ThreadPool::ThreadSpawner spawner_in)
      : num_warming_threads(num_warming_threads_in), warmers(std::move(warmers_in)),
        inventory(std::move(inventory_in)), spawner(std::move(spawner_in)) {}
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  ~Inner() { stop_gc_thread(); }

  // Stops the GC thread and joins it, unless this is that very thread (a
  // warmer's `garbage_collect` dropped the last copy of the state), which
  // then ends on its own after this tick. Idempotent.
  void stop_gc_thread() {
    std::optional<std::thread> thread;
    std::shared_ptr<GcSignal> signal;
    {
      const std::lock_guard lock(gc_mutex);
      thread.swap(gc_thread);
      signal = gc_signal;
    }
    if (!thread) return;
    {
      const std::lock_guard lock(signal->mutex);
      signal->stop = true;
    }
    signal->wake.notify_all();
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }

  std::vector<std::shared_ptr<Warmer>> pruned_warmers_locked() {
    std::vector<std::shared_ptr<Warmer>> live;
    std::vector<std::weak_ptr<Warmer>> kept;
    for (const auto& weak : warmers) {
      if (auto warmer = weak.lock()) {
        kept.push_back(warmer);
        live.push_back(std::move(warmer));
      }
    }
    warmers = std::move(kept);
    return live;
  }

  void gc_maybe_locked() {
    const std::vector<TrackedGeneration> live = inventory.list();
    std::set<std::uint64_t> live_ids;
    for (const TrackedGeneration& generation : live) live_ids.insert(generation->generation_id());
    if (std::includes(live_ids.begin(), live_ids.end(), warmed_generation_ids.begin(),
                      warmed_generation_ids.end())) {
      return;
    }
    for (const auto& warmer : pruned_warmers_locked()) warmer->garbage_collect(live);
    warmed_generation_ids = std::move(live_ids);
  }

  static void gc_loop(const std::weak_ptr<Inner>& weak, const std::shared_ptr<GcSignal>& signal) {
    for (;;) {
      {
        std::unique_lock lock(signal->mutex);
        if (signal->wake.wait_for(lock, GC_INTERVAL, [&] { return signal->stop; })) return;
      }
      const std::shared_ptr<Inner> state = weak.lock();
      if (!state) continue;
      try {
        const std::lock_guard lock(state->mutex);
        state->gc_maybe_locked();
      } catch (...) {
        // A failing collection is retried on the next tick.
      }
    }
  }

  TessaryResult<void> start_gc_thread_maybe_locked(const std::shared_ptr<Inner>& self) {
    if (gc_thread) return {};
    auto signal = std::make_shared<GcSignal>();
    std::weak_ptr<Inner> weak = self;
    try {
      std::thread thread = spawner([weak = std::move(weak), signal] { gc_loop(weak, signal); });
      (void)::pthread_setname_np(thread.native_handle(), "tessary-warm-gc");
      const std::lock_guard lock(gc_mutex);
      gc_thread.emplace(std::move(thread));
      gc_signal = std::move(signal);
    } catch (const std::exception&) {
      return quorvex::make_error(TessaryError::system_error("Failed to spawn warmer GC thread"));
    }
    return {};
  }

  mutable std::mutex mutex;
  std::size_t num_warming_threads;
  std::vector<std::weak_ptr<Warmer>> warmers;
  GenerationInventory inventory;
  ThreadPool::ThreadSpawner spawner;
  // Guards the two below (set under `mutex` too), so that stopping the
  // thread never waits for a warming.
  mutable std::mutex gc_mutex;
  std::optional<std::thread> gc_thread;
  std::shared_ptr<GcSignal> gc_signal;
  std::set<std::uint64_t> warmed_generation_ids;
};

// Shared by the copies of a `WarmingState`; the GC thread never holds it.
// The last copy to go stops and joins the thread before it lets the state
// go, so a tick never ends up releasing the state on the GC thread.
struct WarmingState::Owner {
  explicit Owner(std::shared_ptr<Inner> state) : inner(std::move(state)) {}
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  ~Owner() { inner->stop_gc_thread(); }

  std::shared_ptr<Inner> inner;
};

WarmingState::WarmingState(std::size_t num_warming_threads, std::vector<std::weak_ptr<Warmer>> warmers,
                           GenerationInventory inventory, ThreadPool::ThreadSpawner spawner)
    : owner_(std::make_shared<Owner>(std::make_shared<Inner>(num_warming_threads, std::move(warmers),
                                                             std::move(inventory), std::move(spawner)))) {}

TessaryResult<void> WarmingState::warm_new_searcher_generation(const Searcher& searcher) const {
  const std::lock_guard lock(owner_->inner->mutex);
  std::vector<std::shared_ptr<Warmer>> live = owner_->inner->pruned_warmers_locked();
  if (live.empty()) return {};
  TRY(owner_->inner->start_gc_thread_maybe_locked(owner_->inner));
  owner_->inner->warmed_generation_ids.insert(searcher.generation().generation_id());
  const std::size_t num_threads = std::min(owner_->inner->num_warming_threads, live.size());
  Executor executor = Executor::single_thread();
  if (num_threads > 1) {
    ASSIGN_OR_RETURN(executor, Executor::multi_thread(num_threads, "tessary-warm-"));
  }
  auto warmed = executor.map(
      [&](std::shared_ptr<Warmer>& warmer) -> TessaryResult<bool> {
        TRY(warmer->warm(searcher));
        return true;
      },
      std::span<std::shared_ptr<Warmer>>(live));
  if (!warmed) return quorvex::make_error(std::move(warmed).error());
  return {};
}

bool WarmingState::gc_thread_started() const {
  const std::lock_guard lock(owner_->inner->gc_mutex);
  return owner_->inner->gc_thread.has_value();
}

std::set<std::uint64_t> WarmingState::warmed_generation_ids() const {
  const std::lock_guard lock(owner_->inner->mutex);
  return owner_->inner->warmed_generation_ids;
}

}  // namespace tessary
