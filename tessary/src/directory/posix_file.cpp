/*
 * Reduces file calls to integer codes that `noexcept` callers can pass on. Opening and single
 * writes call the kernel directly and loop on EINTR, while full writes, syncs and reads go through
 * the shared `quorvex` helpers, whose errors are unpacked to a code. Work that may allocate sits
 * in try blocks, since an exception leaving a `noexcept` function would end the process; a failed
 * allocation comes back as ENOMEM.
 */
#include "tessary/src/directory/posix_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "src/common/durable_file.h"
#include "src/common/read_all.h"
#include "src/common/write_all.h"

namespace tessary::posix {
namespace {

// The errno of a failed call; the shared helpers give only OS errors here.
int error_code(const quorvex::IoError& error) { return error.os_code().value_or(EIO); }

}  // namespace

int open_file(const std::string& path, int flags, mode_t mode, UniqueFd& out) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // Assigned only on success; after a failure the caller's descriptor is still the one it passed
  // in.
  out = UniqueFd(fd);
  return 0;
}

int write_some(int fd, std::span<const std::uint8_t> bytes, std::size_t& written) noexcept {
  written = 0;
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  written = static_cast<std::size_t>(n);
  return 0;
}

int write_all(int fd, std::span<const std::uint8_t> bytes) noexcept {
  try {
    auto written = quorvex::write_all(fd, bytes);
    if (written) return 0;
    // An error without an OS code is taken to mean that a call accepted no byte.
    return written.error().os_code().value_or(WRITE_ZERO);
  } catch (const std::bad_alloc&) {
    // Only the error's message can fail to allocate.
    return ENOMEM;
  }
}

int data_sync(int fd) noexcept {
  try {
    const auto synced = quorvex::sync_fd(fd, /*data_only=*/true);
    return synced ? 0 : error_code(synced.error());
  } catch (const std::bad_alloc&) {
    // Only the error's message can fail to allocate.
    return ENOMEM;
  }
}

// Offset 0 with length 0 covers the file from its start through its end.
void start_writeback(int fd) noexcept { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int sync_dir(const std::string& dir) noexcept {
  try {
    const auto synced = quorvex::sync_directory(dir, /*data_only=*/true);
    return synced ? 0 : error_code(synced.error());
  } catch (const std::bad_alloc&) {
    // Only the path's copy or the error's message can fail to allocate.
    return ENOMEM;
  }
}

int read_whole_file(int fd, std::vector<std::uint8_t>& out) noexcept {
  out.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  try {
    // The size only saves reallocations; the loop below decides the length by reading until a call
    // returns 0, so a file that grew or shrank since `fstat` is still read to its end.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  std::uint8_t buffer[8192];
  for (;;) {
    try {
      const auto read = quorvex::read_some(fd, buffer);
      if (!read) return error_code(read.error());
      const std::size_t n = *read;
      if (n == 0) return 0;
      out.insert(out.end(), buffer, buffer + n);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
  }
}

void set_current_thread_name(const char* name) noexcept {
  // Linux refuses names over 15 bytes plus the terminator instead of shortening them, and
  // `strncpy` adds no terminator to a name that fills its limit. "watch-callbacks" has exactly 15
  // bytes and fits whole.
  char truncated[16];
  std::strncpy(truncated, name, sizeof truncated - 1);
  truncated[sizeof truncated - 1] = '\0';
  ::pthread_setname_np(::pthread_self(), truncated);
}

}  // namespace tessary::posix
