/*
 * Turns error numbers into error values and renders them as text. A positive number is mapped to a
 * kind and paired with the system's message, and the number is kept. Both renderings branch on
 * that stored number: zero marks an error made from a kind and a message, which prints without a
 * number.
 */
#include "src/common/io_error.h"

#include <cerrno>
#include <cstring>

#include "src/common/debug_format.h"

namespace quorvex {
namespace {

IoErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two numbers differ, since equal case labels in one switch are an
    // error.
    case EWOULDBLOCK:
#endif
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    default:
      return IoErrorKind::Other;
  }
}

// strerror_r comes in two shapes (GNU returns the text, POSIX fills the
// buffer and returns a status); overloads accept either.
[[maybe_unused]] const char* strerror_text(const char* text, const char*) { return text; }
[[maybe_unused]] const char* strerror_text(int status, const char* buffer) {
  return status == 0 ? buffer : "Unknown error";
}

std::string os_text(int code) {
  char buffer[256] = {};
  // The returned text may lie in the local buffer, so it is copied into the string before the
  // buffer goes away.
  return strerror_text(strerror_r(code, buffer, sizeof buffer), buffer);
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::Other:
      // Leaves the switch for the shared return, which also covers a value outside the
      // enumerators.
      break;
  }
  return "Other";
}

IoError IoError::from_os(int code) {
  // A failed call that left no error number still has to read as a failure.
  if (code <= 0) return IoError(IoErrorKind::Other, "unknown operating-system error");
  return IoError(kind_of_errno(code), code, os_text(code));
}

// errno must be read before another call overwrites it, so call this straight after the failure.
IoError IoError::last_os_error() { return from_os(errno); }

std::string IoError::to_string() const {
  if (os_code_ != 0) return fmt::format("{} (os error {})", message_, os_code_);
  return message_;
}

std::string IoError::debug_string() const {
  if (os_code_ != 0) {
    // Doubled braces are fmt's escape for literal ones.
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code_,
                       io_error_kind_name(kind_), debug_str(message_));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_),
                     debug_str(message_));
}

}  // namespace quorvex
