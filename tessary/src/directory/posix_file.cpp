#include "tessary/src/directory/posix_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "src/common/write_all.h"

namespace tessary::posix {

int open_file(const std::string& path, int flags, mode_t mode, UniqueFd& out) noexcept {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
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
    return written.error().os_code().value_or(WRITE_ZERO);
  } catch (const std::bad_alloc&) {
    // Only the error's message can fail to allocate.
    return ENOMEM;
  }
}

int data_sync(int fd) noexcept {
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

void start_writeback(int fd) noexcept { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int sync_dir(const std::string& dir) noexcept {
  UniqueFd fd;
  if (int err = open_file(dir, O_RDONLY | O_DIRECTORY, 0, fd); err != 0) return err;
  return data_sync(fd.get());
}

int read_whole_file(int fd, std::vector<std::uint8_t>& out) noexcept {
  out.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  try {
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  std::uint8_t buffer[8192];
  for (;;) {
    ssize_t n;
    do {
      n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (n == 0) return 0;
    try {
      out.insert(out.end(), buffer, buffer + n);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
  }
}

void set_current_thread_name(const char* name) noexcept {
  char truncated[16];
  std::strncpy(truncated, name, sizeof truncated - 1);
  truncated[sizeof truncated - 1] = '\0';
  ::pthread_setname_np(::pthread_self(), truncated);
}

}  // namespace tessary::posix
