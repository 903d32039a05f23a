// Where a searcher runs its per-segment work.
//
// `SingleThread` runs every item on the calling thread, in order, and stops
// at the first error (later items are not run). `ThreadPool` runs every item
// as a job of a shared pool of named threads while the caller waits; the
// results come back in item order whatever order the jobs finish in, and
// the error that arrived first is returned. A job that throws delivers no
// result: the map then fails with InternalError "One of the mapped execution
// failed.".
//
// An index carries a single-thread executor for its searches; pools are
// built for warming only (`multi_thread`, a SystemError with the pool's error
// text when a thread cannot be started).
//
// An executor is an immutable value; copies share the pool, which is shut
// down and joined when the last copy goes. `map` may be called from several
// threads at once, but never from a job of the same pool (it would wait for
// itself).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "src/common/result.h"
#include "tessary/common/thread_pool.h"
#include "tessary/src/error/tessary_error.h"

namespace tessary {

class Executor {
 public:
  struct SingleThread {};
  struct ThreadPool {
    std::shared_ptr<tessary::ThreadPool> pool;
  };

  [[nodiscard]] static Executor single_thread() noexcept { return Executor(SingleThread{}); }
  // A pool of `num_threads` threads named `prefix` followed by their index.
  [[nodiscard]] static TessaryResult<Executor> multi_thread(std::size_t num_threads, const std::string& prefix);

  [[nodiscard]] bool is_single_thread() const noexcept { return std::holds_alternative<SingleThread>(kind_); }

  // f(item) -> TessaryResult<R> for every item; the results in item order,
  // or the first error (see above).
  template <class Item, class F>
  [[nodiscard]] auto map(F&& f, std::span<Item> items) const
      -> TessaryResult<std::vector<typename std::invoke_result_t<F&, Item&>::value_type>> {
    using R = typename std::invoke_result_t<F&, Item&>::value_type;
    if (const auto* pool = std::get_if<ThreadPool>(&kind_)) return map_on_pool<R>(*pool->pool, f, items);
    std::vector<R> results;
    results.reserve(items.size());
    for (Item& item : items) {
      auto result = f(item);
      if (!result) return quorvex::make_error(std::move(result).error());
      results.push_back(std::move(*result));
    }
    return results;
  }

 private:
  explicit Executor(std::variant<SingleThread, ThreadPool> kind) : kind_(std::move(kind)) {}

  template <class R, class Item, class F>
  static TessaryResult<std::vector<R>> map_on_pool(const tessary::ThreadPool& pool, F& f, std::span<Item> items) {
    struct Shared {
      std::mutex mutex;
      std::condition_variable done;
      std::size_t pending = 0;
      std::vector<std::optional<R>> slots;
      std::optional<TessaryError> first_error;
    };
    auto shared = std::make_shared<Shared>();
    shared->slots.resize(items.size());
    shared->pending = items.size();
    // Counts a job as finished however it ends, even by an exception the
    // pool swallows, so the wait below always ends.
    struct Finish {
      std::shared_ptr<Shared> shared;
      ~Finish() {
        const std::lock_guard lock(shared->mutex);
        if (--shared->pending == 0) shared->done.notify_all();
      }
    };
    for (std::size_t i = 0; i < items.size(); ++i) {
      Item* item = &items[i];
      const bool queued = pool.submit([shared, item, i, &f] {
        const Finish finish{shared};
        auto result = f(*item);
        const std::lock_guard lock(shared->mutex);
        if (result) {
          shared->slots[i].emplace(std::move(*result));
        } else if (!shared->first_error) {  // the first to arrive
          shared->first_error.emplace(std::move(result).error());
        }
      });
      if (!queued) {
        // The job was dropped unrun: count it here.
        const std::lock_guard lock(shared->mutex);
        --shared->pending;
      }
    }
    std::unique_lock lock(shared->mutex);
    shared->done.wait(lock, [&] { return shared->pending == 0; });
    if (shared->first_error) return quorvex::make_error(std::move(*shared->first_error));
    std::vector<R> results;
    results.reserve(items.size());
    for (auto& slot : shared->slots) {
      if (!slot) return quorvex::make_error(TessaryError::internal_error("One of the mapped execution failed."));
      results.push_back(std::move(*slot));
    }
    return results;
  }

  std::variant<SingleThread, ThreadPool> kind_;
};

}  // namespace tessary
