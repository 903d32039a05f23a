// A bounded queue between threads, with handles for each end.
//
// `make_channel<T>(capacity)` returns a `Sender` and a `Receiver` sharing one
// queue of at most `capacity` values (a capacity of 0 counts as 1). Both
// handles are copyable; every copy counts as one sender or receiver, and
// dropping (or moving from, or `reset`ting) a handle gives up its share.
//
// - `send` blocks while the queue is full and fails, handing nothing over,
//   once no receiver is left: a writer never blocks on a queue nobody reads.
//   A sender that had to wait is woken once receivers have taken the queue
//   down to half its capacity, not after every value: a fast sender then
//   refills in one go instead of switching threads with a receiver for
//   each value.
// - `recv` blocks while the queue is empty; values already queued are always
//   delivered, and only once every sender is gone and the queue is drained
//   does it return nothing (the end of the stream).
// - `recv_many` is `recv` for up to `max` values at once: it waits for the
//   first, then takes whatever else is queued under the same lock. A
//   receiver that handles values one by one at a high rate takes the lock
//   once per run instead of once per value, and sees the values that follow
//   the current one (to bring them into its cache ahead of use).
//
// Thread safety: every handle may be used from any thread. `send` and `recv`
// only read their handle, so several threads may call them on one shared
// handle object; copying, assigning, `reset` and destruction need the
// handle object to themselves.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tessary/common/ring_queue.h"

namespace tessary {

namespace channel_detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1)) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable not_full;
  std::condition_variable not_empty;
  RingQueue<T> queue;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  std::size_t waiting_senders = 0;
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->senders;
    }
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`, waiting for room. Returns false (and drops `value`) when
  // no receiver is left, before or while waiting, or when this handle is
  // empty.
  [[nodiscard]] bool send(T value) {
    if (!shared_) return false;
    std::unique_lock lock(shared_->mutex);
    if (shared_->receivers != 0 && shared_->queue.size() >= shared_->capacity) {
      ++shared_->waiting_senders;
      shared_->not_full.wait(lock, [&] {
        return shared_->receivers == 0 || shared_->queue.size() < shared_->capacity;
      });
      --shared_->waiting_senders;
    }
    if (shared_->receivers == 0) return false;
    shared_->queue.push_back(std::move(value));
    lock.unlock();
    shared_->not_empty.notify_one();
    return true;
  }

  // Gives up this handle's share; the last sender gone ends the stream.
  void reset() noexcept {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->not_empty.notify_all();
    shared_.reset();
  }

  [[nodiscard]] explicit operator bool() const noexcept { return shared_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mutex);
      ++shared_->receivers;
    }
  }
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Receiver() { reset(); }

  // The next value, waiting for one; nothing once every sender is gone and
  // the queue is empty, or when this handle is empty.
  [[nodiscard]] std::optional<T> recv() {
    if (!shared_) return std::nullopt;
    std::unique_lock lock(shared_->mutex);
    shared_->not_empty.wait(lock, [&] { return shared_->senders == 0 || !shared_->queue.empty(); });
    if (shared_->queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(shared_->queue.front()));
    shared_->queue.pop_front();
    const bool wake_senders = shared_->waiting_senders != 0 && shared_->queue.size() <= shared_->capacity / 2;
    lock.unlock();
    if (wake_senders) shared_->not_full.notify_all();
    return value;
  }

  // Appends the next values to `out`, up to `max` (at least 1), waiting for
  // the first. Returns how many were appended: 0 means the end of the
  // stream (every sender gone, queue drained) or an empty handle.
  std::size_t recv_many(std::vector<T>& out, std::size_t max) {
    if (!shared_) return 0;
    std::unique_lock lock(shared_->mutex);
    shared_->not_empty.wait(lock, [&] { return shared_->senders == 0 || !shared_->queue.empty(); });
    const std::size_t n = std::min(std::max<std::size_t>(max, 1), shared_->queue.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(shared_->queue.front()));
      shared_->queue.pop_front();
    }
    const bool wake_senders =
        n != 0 && shared_->waiting_senders != 0 && shared_->queue.size() <= shared_->capacity / 2;
    lock.unlock();
    if (wake_senders) shared_->not_full.notify_all();
    return n;
  }

  // Gives up this handle's share; the last receiver gone fails every send,
  // the waiting ones included. Values still queued then are dropped with
  // the last handle of either end.
  void reset() noexcept {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->receivers == 0;
    }
    if (last) shared_->not_full.notify_all();
    shared_.reset();
  }

  [[nodiscard]] explicit operator bool() const noexcept { return shared_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto shared = std::make_shared<channel_detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace tessary
