// How a call of the Python API reaches its store: the one place that holds
// the borrow of the Python object, the database lock, the interpreter-lock
// rule and the conversion of store errors.
//
// A `StoreCall` borrows its object (shared, or mutably) for the call's whole
// run and holds a reference to its database handle, so the store outlives
// the call even while the interpreter lock is out; each `run` is one store
// step under the database lock. The
// interpreter-lock rule: a step that releases the interpreter lock releases
// it before it takes the database lock and takes it back only after it has
// released the database lock; a step that keeps it takes the database lock
// while holding it. Steps run no Python code: arguments are converted before
// and results turned into Python objects after, with the database lock
// released. `with_store` is the one-step call most methods are.
//
// A step returning a `StoreResult` has its error turned into the Python
// exception by `convert_error`. Every outcome is an optional: empty means a
// Python exception is set (a borrow conflict or a store error).
#pragma once

#include <Python.h>

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "python/src/binding.h"
#include "python/src/conversions.h"
#include "python/src/database.h"
#include "python/src/database_lock.h"

namespace quorvex::python {

enum class Borrow { Shared, Mutable };

// The database lock a step takes (shared or exclusive), whether it releases
// the interpreter lock around it, and whether it may write files (an
// exclusive step that only builds in memory, as the lazy index build, does
// not), as a type, so that a step under a shared lock is compiled against a
// const store.
template <bool Exclusive, bool ReleasesGil, bool WritesFiles = Exclusive>
struct StoreLock {};
inline constexpr StoreLock<false, false> READ;
inline constexpr StoreLock<true, false> WRITE;
inline constexpr StoreLock<true, false, false> BUILD_IN_MEMORY;
inline constexpr StoreLock<false, true> READ_RELEASING_GIL;
inline constexpr StoreLock<true, true> WRITE_RELEASING_GIL;

// What a step that returns `StoreResult<void>` gives back on success.
using Done = std::monostate;

namespace store_call_detail {

template <class R>
struct Outcome {
  using Value = R;
};
template <class T>
struct Outcome<StoreResult<T>> {
  using Value = std::conditional_t<std::is_void_v<T>, Done, T>;
};

template <class R>
std::optional<typename Outcome<R>::Value> settle(R&& result) {
  if constexpr (std::is_same_v<typename Outcome<R>::Value, R>) {
    return std::optional<R>(std::forward<R>(result));
  } else {
    if (!result) {
      (void)convert_error(result.error());
      return std::nullopt;
    }
    if constexpr (std::is_same_v<typename Outcome<R>::Value, Done>) {
      return Done{};
    } else {
      return std::optional<typename Outcome<R>::Value>(std::move(*result));
    }
  }
}

}  // namespace store_call_detail

class StoreCall {
 public:
  // Borrows the database object `self`.
  StoreCall(PyObject* self, Borrow borrow)
      : StoreCall(reinterpret_cast<PyVectorDatabase*>(self)->state->borrow,
                  reinterpret_cast<PyVectorDatabase*>(self)->state->inner, borrow) {}
  // Borrows through `flag` (an iterator's own) to reach `handle`'s store.
  StoreCall(int& flag, HandlePtr handle, Borrow borrow)
      : borrow_(borrow == Borrow::Shared ? BorrowGuard::shared(flag) : BorrowGuard::exclusive(flag)),
        handle_(std::move(handle)) {}
  StoreCall(const StoreCall&) = delete;
  StoreCall& operator=(const StoreCall&) = delete;

  // False, with the borrow conflict set as the Python exception, when the
  // object could not be borrowed.
  explicit operator bool() const { return borrow_.has_value(); }

  // Runs `step` on the store under `lock`; a step under a shared lock sees
  // the store const.
  template <bool Exclusive, bool ReleasesGil, bool WritesFiles, class F>
  auto run(StoreLock<Exclusive, ReleasesGil, WritesFiles>, F&& step) {
    using Store = std::conditional_t<Exclusive, store::VectorStore, const store::VectorStore>;
    using Lock = std::conditional_t<Exclusive, std::unique_lock<DatabaseLock>, std::shared_lock<DatabaseLock>>;
    using R = std::invoke_result_t<F&, Store&>;
    DatabaseHandle& handle = *handle_;
    if constexpr (WritesFiles) {
      if (handle.refuses_writes()) {
        PyErr_SetString(PyExc_RuntimeError, FORKED_MESSAGE);
        return std::optional<typename store_call_detail::Outcome<R>::Value>();
      }
    }
    const auto under_lock = [&]() -> R {
      Lock lock(handle.lock);
      return step(static_cast<Store&>(*handle.store));
    };
    if constexpr (ReleasesGil) {
      std::optional<R> result;
      {
        // Released before the database lock is taken, taken back after it
        // is released.
        GilRelease released;
        result.emplace(under_lock());
      }
      return store_call_detail::settle(std::move(*result));
    } else {
      return store_call_detail::settle(under_lock());
    }
  }

  // Runs `step` (this store, `other`'s store) with this store's lock
  // exclusive and `other`'s shared, both taken in address order so that two
  // such calls in opposite directions cannot deadlock. Keeps the
  // interpreter lock.
  template <class F>
  auto run_with(StoreCall& other, F&& step) {
    using R = std::invoke_result_t<F&, store::VectorStore&, const store::VectorStore&>;
    if (handle_->refuses_writes()) {
      PyErr_SetString(PyExc_RuntimeError, FORKED_MESSAGE);
      return std::optional<typename store_call_detail::Outcome<R>::Value>();
    }
    std::unique_lock<DatabaseLock> mine(handle_->lock, std::defer_lock);
    std::shared_lock<DatabaseLock> theirs(other.handle_->lock, std::defer_lock);
    if (std::less<const DatabaseLock*>()(&handle_->lock, &other.handle_->lock)) {
      mine.lock();
      theirs.lock();
    } else {
      theirs.lock();
      mine.lock();
    }
    auto result = step(*handle_->store, static_cast<const store::VectorStore&>(*other.handle_->store));
    mine.unlock();
    theirs.unlock();
    return store_call_detail::settle(std::move(result));
  }

  // Runs `step` on the store under the shared database lock on another
  // thread, without the interpreter lock, while this thread keeps the
  // interpreter lock and runs `beside()`, which turns what `step` hands over
  // into Python objects as it comes. The lock rule holds because the other
  // thread never waits for the interpreter lock; `beside` in turn must
  // release the interpreter lock whenever it waits for `step`. The other
  // thread is the database's search companion, which stays awake between
  // the calls of a loop and keeps its place in the pool: a thread started
  // for each call cost more than a tenth of a 500-query batch. When another
  // call has it busy, a thread of the call's own runs `step`. `step` has
  // ended, with the interpreter lock released while waiting for it, before
  // this returns, also when `beside` throws; an exception of `step` is
  // rethrown after `beside`'s. Returns `beside`'s value.
  template <class F, class G>
  auto run_shared_beside(F&& step, G&& beside) {
    DatabaseHandle& handle = *handle_;
    std::exception_ptr failure;
    const std::function<void()> task = [&] {
      try {
        std::shared_lock<DatabaseLock> lock(handle.lock);
        step(static_cast<const store::VectorStore&>(*handle.store));
      } catch (...) {
        failure = std::current_exception();
      }
    };
    std::thread own;
    if (!handle.search_companion.start(task)) own = std::thread(task);
    struct Finisher {
      DatabaseHandle& handle;
      std::thread& own;
      ~Finisher() {
        GilRelease released;
        if (own.joinable()) {
          own.join();
        } else {
          // The task catches everything, so this does not throw.
          handle.search_companion.finish();
        }
      }
    };
    auto result = [&] {
      Finisher finished{handle, own};
      return beside();
    }();
    if (failure) std::rethrow_exception(failure);
    return result;
  }

  [[nodiscard]] const HandlePtr& handle() const { return handle_; }

 private:
  std::optional<BorrowGuard> borrow_;
  HandlePtr handle_;
};

// Borrows `self`, runs the one step and returns its outcome (empty with a
// Python exception set on a borrow conflict or a store error).
template <bool Exclusive, bool ReleasesGil, class F>
auto with_store(PyObject* self, Borrow borrow, StoreLock<Exclusive, ReleasesGil> lock, F&& step) {
  StoreCall call(self, borrow);
  using Value = typename decltype(call.run(lock, step))::value_type;
  if (!call) return std::optional<Value>();
  return call.run(lock, std::forward<F>(step));
}

// The lazy vector-index build before a search: whether one is needed is
// read under the shared lock, and the build runs under the exclusive one,
// both with the interpreter lock held. False with a Python exception set.
[[nodiscard]] inline bool build_index_if_needed(StoreCall& call) {
  const auto needed = call.run(READ, [](const store::VectorStore& store) { return store.needs_index_rebuild(); });
  if (!needed) return false;
  if (!*needed) return true;
  return call.run(BUILD_IN_MEMORY, [](store::VectorStore& store) { return store.ensure_index_ready(); }).has_value();
}

}  // namespace quorvex::python
