// `Guarded<T>`: one of the store's structures behind its own reader-writer
// lock, reachable only through an accessor that holds the lock: `shared()`
// for reads, `exclusive()` for changes. The accessor keeps the lock until it
// goes out of scope; it is neither copyable nor meant to outlive the call
// that took it.
//
// The owners built on it (sparse_cell.h, edge_cell.h, multivec_cell.h,
// text_cell.h) state where their lock stands in the store's lock order.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quorvex::store {

template <class T>
class Guarded {
 public:
  template <class Lock, class V>
  class Access {
   public:
    Access(std::shared_mutex& mutex, V& value) : lock_(mutex), value_(&value) {}
    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    [[nodiscard]] V& operator*() const { return *value_; }
    [[nodiscard]] V* operator->() const { return value_; }

   private:
    Lock lock_;
    V* value_;
  };
  using Shared = Access<std::shared_lock<std::shared_mutex>, const T>;
  using Exclusive = Access<std::unique_lock<std::shared_mutex>, T>;

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Shared shared() const { return Shared(mutex_, value_); }
  [[nodiscard]] Exclusive exclusive() { return Exclusive(mutex_, value_); }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace quorvex::store
