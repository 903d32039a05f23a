// The one I/O error value of the system.
//
// An `IoError` is either an operating-system error (its error number, with
// the system's text for it) or a kind with a fixed message chosen where the
// error arises ("Invalid magic bytes", "failed to fill whole buffer", ...).
// Every subsystem returns this type for file and byte-stream failures and
// wraps it in its own error type rather than defining another one.
//
// Renderings, the same everywhere:
//   to_string()    text: the message; for an OS error
//                  "No such file or directory (os error 2)"
//   debug_string() debug form, used where a message shows the error record:
//                  Os { code: 2, kind: NotFound, message: "No such file or directory" }
//                  Custom { kind: InvalidData, error: "Invalid magic bytes" }
//
// A plain value: copyable, immutable once made, safe to hand between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvex {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Unsupported,
  Other,
};

// The kind's name as the debug form shows it ("NotFound", "InvalidData", ...).
[[nodiscard]] std::string_view io_error_kind_name(IoErrorKind kind);

class IoError {
 public:
  // A kind with its message.
  IoError(IoErrorKind kind, std::string message)
      : kind_(kind), os_code_(0), message_(std::move(message)) {}

  // The operating-system error `code` (an errno value); its kind follows
  // from the number (ENOENT is NotFound, EAGAIN WouldBlock, ...). A code
  // of 0 or less gives a kind-Other error, never a success-looking one.
  [[nodiscard]] static IoError from_os(int code);
  // The error of the last failed system call, from `errno`.
  [[nodiscard]] static IoError last_os_error();
  // Input ended before a fixed-size value was complete.
  [[nodiscard]] static IoError unexpected_eof() {
    return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  }

  [[nodiscard]] IoErrorKind kind() const { return kind_; }
  // The error number of an OS error; absent for the other errors.
  [[nodiscard]] std::optional<int> os_code() const {
    return os_code_ != 0 ? std::optional<int>(os_code_) : std::nullopt;
  }
  // The fixed message, or the system's text of an OS error.
  [[nodiscard]] const std::string& message() const { return message_; }

  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind kind, int os_code, std::string message)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

  IoErrorKind kind_;
  int os_code_;  // 0 when not an OS error
  std::string message_;
};

}  // namespace quorvex

// fmt::format("IO error: {}", error) writes the error's text.
template <>
struct fmt::formatter<quorvex::IoError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const quorvex::IoError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
  }
};
