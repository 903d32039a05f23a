// `StoreError`: the one message-carrying error that the store and the text
// index pass upward.
//
// An error is either a fixed message with formatted values
// ("Vector dimension mismatch: store expects 3, got 4") or a wrapped cause
// whose text ends the message ("Engine insert failed: " + the vector index's
// text). The message is always the complete text: callers (the Python
// boundary's error mapping among them) read `message()` and nothing else.
// A wrapped I/O error is also kept as a value, so that a caller can still
// tell an operating-system error (its number, its kind) from the text.
//
// Any error type that renders its own text, through a `message` member or a
// `to_string()` function, converts implicitly into a `StoreError` whose
// message is that text; TRY and ASSIGN_OR_RETURN therefore carry the record
// store's, the vector index's, the storage file's and the I/O errors into a
// function returning `StoreError` unchanged.
//
// A plain value: copyable, immutable once made, safe to hand between threads.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "src/common/io_error.h"
#include "src/common/result.h"

namespace quorvex {

template <class E>
concept ErrorWithMessageMember = requires(const E& e) {
  { e.message } -> std::convertible_to<std::string>;
};

template <class E>
concept ErrorWithToString = requires(const E& e) {
  { e.to_string() } -> std::convertible_to<std::string>;
};

// The display text of an error value: its `message` member, else its
// `to_string()`.
template <class E>
  requires ErrorWithMessageMember<E> || ErrorWithToString<E>
[[nodiscard]] std::string error_text(const E& error) {
  if constexpr (ErrorWithMessageMember<E>) {
    return std::string(error.message);
  } else {
    return std::string(error.to_string());
  }
}

class StoreError {
 public:
  // A fixed message, used as it is.
  explicit StoreError(std::string message) : message_(std::move(message)) {}

  // A wrapped I/O error: the message is its text; the error is kept.
  StoreError(IoError error)  // NOLINT(google-explicit-constructor)
      : message_(error.to_string()), io_cause_(std::move(error)) {}

  // Any other error value that renders its text: the message is that text.
  template <class E>
    requires(!std::same_as<std::decay_t<E>, StoreError> &&
             !std::same_as<std::decay_t<E>, IoError> &&
             (ErrorWithMessageMember<std::decay_t<E>> || ErrorWithToString<std::decay_t<E>>))
  StoreError(const E& error)  // NOLINT(google-explicit-constructor)
      : message_(error_text(error)) {}

  // A fixed message with formatted values.
  template <class... Args>
  [[nodiscard]] static StoreError format(fmt::format_string<Args...> text, Args&&... args) {
    return StoreError(fmt::format(text, std::forward<Args>(args)...));
  }

  // `context` followed by the cause's text: wrap("Engine insert failed: ",
  // error) gives "Engine insert failed: <error's text>".
  [[nodiscard]] static StoreError wrap(std::string_view context, const StoreError& cause);
  template <class E>
    requires(!std::same_as<std::decay_t<E>, StoreError>)
  [[nodiscard]] static StoreError wrap(std::string_view context, const E& cause) {
    return wrap(context, StoreError(cause));
  }

  // The complete text.
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] std::string to_string() const { return message_; }
  // The I/O error this error wraps, at any depth of wrapping; none when the
  // error did not come from one.
  [[nodiscard]] const std::optional<IoError>& io_cause() const { return io_cause_; }

  friend bool operator==(const StoreError&, const StoreError&) = default;

 private:
  std::string message_;
  std::optional<IoError> io_cause_;
};

template <class T>
using StoreResult = Result<T, StoreError>;

}  // namespace quorvex

// fmt::format("{}", error) writes the message.
template <>
struct fmt::formatter<quorvex::StoreError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quorvex::StoreError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};
