// A file descriptor owned by one object.
//
// The destructor only releases; a caller whose data depends on the close
// (a deferred write error) calls `close()` and checks it. Move-only; not
// thread-safe.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "src/common/io_error.h"
#include "src/common/result.h"

namespace quorvex {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

  // Closes now, ignoring what close reports (the descriptor is gone either
  // way).
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Closes now and reports a failure. On Linux the descriptor is released
  // even when close is interrupted, so EINTR is not retried.
  [[nodiscard]] Result<void, IoError> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return make_error(IoError::last_os_error());
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace quorvex
