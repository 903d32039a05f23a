// A registry of shared objects that lists those still held somewhere.
//
// `track` takes a value, keeps a weak reference to it and hands back the
// only strong one (a `TrackedObject`); `list` returns the objects whose
// handle (or a copy of it) is still alive, in registration order. Readers
// use it to know which searcher generations are still in use.
//
// Thread safety: copies share one list guarded by one mutex; `track` and
// `list` may be called from any thread. Handles are shared pointers and may
// be passed between threads freely.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tessary {

template <class T>
class Inventory {
 public:
  using TrackedObject = std::shared_ptr<const T>;

  Inventory() : state_(std::make_shared<State>()) {}

  [[nodiscard]] TrackedObject track(T value) const {
    auto object = std::make_shared<const T>(std::move(value));
    const std::lock_guard lock(state_->mutex);
    if (state_->items.size() >= state_->prune_at) prune_locked();
    state_->items.push_back(object);
    return object;
  }

  [[nodiscard]] std::vector<TrackedObject> list() const {
    std::vector<TrackedObject> live;
    const std::lock_guard lock(state_->mutex);
    live.reserve(state_->items.size());
    for (const auto& item : state_->items) {
      if (auto object = item.lock()) live.push_back(std::move(object));
    }
    return live;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::weak_ptr<const T>> items;
    // Pruned when the list reaches this size; the bound then doubles the
    // live count, so pruning costs O(1) per registration on average.
    std::size_t prune_at = 64;
  };

  void prune_locked() const {
    std::erase_if(state_->items, [](const std::weak_ptr<const T>& item) { return item.expired(); });
    state_->prune_at = std::max<std::size_t>(64, 2 * state_->items.size());
  }

  std::shared_ptr<State> state_;
};

}  // namespace tessary
