// A first-in first-out queue in one circular buffer that doubles when full
// and never shrinks.
//
// The channel between the index writer's callers and its workers moves a
// batch per document; a `std::deque` there allocates a chunk every two
// batches on the sending thread and frees it on the receiving one, which
// takes the allocator's slow paths on both. Once this queue has grown to
// what the traffic needs, pushing and popping allocate nothing.
//
// Popped slots keep their moved-from values until overwritten or until the
// queue is destroyed; `T` must be default-constructible and movable.
//
// Not thread-safe: the channel guards it with its lock.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tessary {

template <class T>
class RingQueue {
 public:
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }

  void push_back(T&& value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(value);
    ++size_;
  }

  // Precondition: not empty.
  [[nodiscard]] T& front() noexcept { return slots_[head_]; }

  // Precondition: not empty. The slot keeps the moved-from value.
  void pop_front() noexcept {
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

 private:
  static constexpr std::size_t FIRST_SLOTS = 16;

  // Doubles the slots (a power of two, so that a mask wraps an index),
  // moving the queued values to the front in order.
  void grow() {
    std::vector<T> grown(slots_.empty() ? FIRST_SLOTS : 2 * slots_.size());
    for (std::size_t i = 0; i < size_; ++i) grown[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_ = std::move(grown);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tessary
