#include "src/common/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "src/common/unique_fd.h"
#include "src/common/write_all.h"

namespace quorvex {
namespace {

Result<void, IoError> write_synced(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> contents) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return make_error(IoError::last_os_error());
  TRY(write_all(fd.get(), contents));
  TRY(sync_fd(fd.get()));
  return fd.close();
}

}  // namespace

std::filesystem::path tmp_sibling_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

Result<void, IoError> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return make_error(IoError::last_os_error());
  }
  return {};
}

void sync_parent_directory(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return;
  (void)sync_fd(fd.get());
}

Result<void, IoError> rename_into_place(const std::filesystem::path& tmp,
                                        const std::filesystem::path& target) {
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const IoError error = IoError::last_os_error();
    ::unlink(tmp.c_str());
    return make_error(error);
  }
  sync_parent_directory(target);
  return {};
}

Result<void, IoError> durable_replace(const std::filesystem::path& target,
                                      std::span<const std::uint8_t> contents) {
  const std::filesystem::path tmp = tmp_sibling_path(target);
  if (auto written = write_synced(tmp, contents); !written) {
    // A half-written temporary file is of no use to anyone.
    ::unlink(tmp.c_str());
    return written;
  }
  return rename_into_place(tmp, target);
}

}  // namespace quorvex
