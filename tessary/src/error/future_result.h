// The result of an operation that runs on another thread.
//
// `FutureResult<T>::create(text)` gives a pending result and the one-shot
// sender its task uses to send a `T` or a `TessaryError` exactly once. A
// result made from an error has failed before any work started and returns
// that error at once. `wait` blocks until the sender has sent or has been
// destroyed; a sender destroyed without sending makes `wait` return
// `SystemError` with the creation text. Dropping an unwaited result discards
// whatever is sent later; the task still runs to its end.
//
// Thread safety: the sender may be used and destroyed on any thread; the
// result is waited on at most once, by one thread. T may be void.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "src/common/invariant.h"
#include "tessary/src/error/tessary_error.h"

namespace tessary {

namespace future_detail {

template <class T>
struct OneShot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<TessaryResult<T>> value;
  bool sender_gone = false;
};

}  // namespace future_detail

// The sending end: move-only; sends at most once.
template <class T>
class FutureSender {
 public:
  FutureSender(FutureSender&&) noexcept = default;
  FutureSender& operator=(FutureSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  FutureSender(const FutureSender&) = delete;
  FutureSender& operator=(const FutureSender&) = delete;
  ~FutureSender() { release(); }

  // Sends the task's outcome and gives up the sender. Precondition: not
  // sent before (a second send is a caller bug).
  void send(TessaryResult<T> result) {
    quorvex::check_invariant(state_ != nullptr, "FutureSender used after sending");
    {
      std::lock_guard lock(state_->mutex);
      state_->value.emplace(std::move(result));
      state_->sender_gone = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }

 private:
  template <class U>
  friend class FutureResult;
  explicit FutureSender(std::shared_ptr<future_detail::OneShot<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ready.notify_all();
    state_.reset();
  }

  std::shared_ptr<future_detail::OneShot<T>> state_;
};

template <class T>
class FutureResult {
 public:
  // Failed before start: `wait` returns `error` at once.
  FutureResult(TessaryError error) : failed_(std::move(error)) {}  // NOLINT: an error converts

  // A pending result and the sender of its outcome. `error_msg_if_failure`
  // is the SystemError text if the sender goes away without sending.
  [[nodiscard]] static std::pair<FutureResult, FutureSender<T>> create(std::string error_msg_if_failure) {
    auto state = std::make_shared<future_detail::OneShot<T>>();
    return {FutureResult(state, std::move(error_msg_if_failure)), FutureSender<T>(state)};
  }

  FutureResult(FutureResult&&) noexcept = default;
  FutureResult& operator=(FutureResult&&) noexcept = default;
  FutureResult(const FutureResult&) = delete;
  FutureResult& operator=(const FutureResult&) = delete;

  // The outcome (see above). Consumes the result.
  [[nodiscard]] TessaryResult<T> wait() && {
    if (failed_) return quorvex::make_error(std::move(*failed_));
    quorvex::check_invariant(state_ != nullptr, "FutureResult waited on twice");
    std::shared_ptr<future_detail::OneShot<T>> state = std::move(state_);
    std::unique_lock lock(state->mutex);
    state->ready.wait(lock, [&] { return state->sender_gone; });
    if (state->value) return std::move(*state->value);
    return quorvex::make_error(TessaryError::system_error(std::move(error_msg_if_failure_)));
  }

 private:
  FutureResult(std::shared_ptr<future_detail::OneShot<T>> state, std::string error_msg_if_failure)
      : state_(std::move(state)), error_msg_if_failure_(std::move(error_msg_if_failure)) {}

  std::optional<TessaryError> failed_;
  std::shared_ptr<future_detail::OneShot<T>> state_;
  std::string error_msg_if_failure_;
};

}  // namespace tessary
