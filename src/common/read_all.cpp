/*
 * Wraps pread and read so that callers do not see EINTR. `read_exactly_at` builds on
 * `read_full_at` and only judges its count, while `read_some` stops after one successful read and
 * leaves the looping to its caller.
 */
#include "src/common/read_all.h"

#include <unistd.h>

#include <cerrno>

namespace quorvex {

Result<std::size_t, IoError> read_full_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(IoError::last_os_error());
    }
    // Zero with room still left in the buffer is the end of the file; without the break the loop
    // would spin forever.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<void, IoError> read_exactly_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  ASSIGN_OR_RETURN(const std::size_t n, read_full_at(fd, offset, out));
  if (n != out.size()) return make_error(IoError::unexpected_eof());
  return {};
}

Result<std::size_t, IoError> read_some(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return make_error(IoError::last_os_error());
  }
}

}  // namespace quorvex
