#include "src/common/write_all.h"

#include <unistd.h>

#include <cerrno>

namespace quorvex {

Result<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(IoError::last_os_error());
    }
    if (n == 0) return make_error(IoError(IoErrorKind::Other, "failed to write whole buffer"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quorvex
