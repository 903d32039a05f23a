/*
 * Loops over write(2) and pwritev(2) until the system has taken every byte, shrinking the
 * unwritten part after each call. An error ends the loop and leaves the bytes already accepted in
 * place.
 */
#include "src/common/write_all.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace quorvex {
namespace {

IoError wrote_nothing() { return IoError(IoErrorKind::Other, "failed to write whole buffer"); }

}  // namespace

Result<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted before any byte was taken, so the same span is tried again.
      if (errno == EINTR) continue;
      return make_error(IoError::last_os_error());
    }
    if (n == 0) return make_error(wrote_nothing());
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, IoError> write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> first,
                                   std::span<const std::uint8_t> second) {
  iovec parts[2];
  int count = 0;
  // Empty parts are left out, so two empty spans make no system call. The cast only satisfies
  // iovec; pwritev reads the buffers.
  if (!first.empty()) parts[count++] = {const_cast<std::uint8_t*>(first.data()), first.size()};
  if (!second.empty()) parts[count++] = {const_cast<std::uint8_t*>(second.data()), second.size()};
  iovec* next = parts;
  while (count > 0) {
    const ssize_t n = ::pwritev(fd, next, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(IoError::last_os_error());
    }
    if (n == 0) return make_error(wrote_nothing());
    auto written = static_cast<std::size_t>(n);
    offset += written;
    // Steps over finished parts, then trims the one cut short: with parts of 4 and 6 bytes and n =
    // 7, the first is dropped and the second moves on by 3, leaving 3.
    while (count > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
  return {};
}

}  // namespace quorvex
