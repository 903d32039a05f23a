/*
 * Replaces a file's content through a temporary file, a sync and a rename, turning failed system
 * calls into IoError values. The durable_replace that takes hooks runs the whole sequence and
 * reports the step that failed; the plain one calls it with default hooks and drops the step.
 * rename_into_place does only the closing part, for a temporary file its caller has already
 * written and synced. The sync has to come before the rename: otherwise a power loss could leave
 * the target's name on content that never reached the disk.
 */
#include "src/common/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "src/common/crash_points.h"
#include "src/common/write_all.h"

namespace quorvex {
namespace {

// The plain temporary file: the ".tmp" sibling, truncated if it exists.
Result<UniqueFd, IoError> create_sibling(const std::filesystem::path& target,
                                         std::filesystem::path& temporary) {
  temporary = tmp_sibling_path(target);
  int fd = -1;
  do {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Taken before the unlink, which may overwrite errno.
    const IoError error = IoError::last_os_error();
    // A stale temporary file that cannot be opened would block every later
    // replace.
    ::unlink(temporary.c_str());
    return make_error(error);
  }
  return UniqueFd(fd);
}

std::filesystem::path parent_directory(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  // A bare name such as "data.bin" has an empty parent path, which open would refuse.
  if (dir.empty()) dir = ".";
  return dir;
}

}  // namespace

std::filesystem::path tmp_sibling_path(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  // += extends the last component itself, where /= would name an entry inside it.
  tmp += ".tmp";
  return tmp;
}

Result<void, IoError> sync_fd(int fd, bool data_only) {
  // fdatasync may skip metadata, such as timestamps, that is not needed to read the data back.
  while ((data_only ? ::fdatasync(fd) : ::fsync(fd)) != 0) {
    if (errno != EINTR) return make_error(IoError::last_os_error());
  }
  return {};
}

Result<void, IoError> sync_directory(const std::filesystem::path& dir, bool data_only) {
  int fd = -1;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return make_error(IoError::last_os_error());
  const UniqueFd owner(fd);
  return sync_fd(fd, data_only);
}

void sync_parent_directory(const std::filesystem::path& path) {
  (void)sync_directory(parent_directory(path), /*data_only=*/false);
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
  auto replaced = durable_replace(target, contents, ReplaceHooks{});
  // The plain replace ignores a folder that cannot be synced: some file
  // systems cannot sync one, and the rename has taken effect.
  if (!replaced && replaced.error().step != ReplaceStep::SyncDirectory) {
    return make_error(std::move(replaced.error().error));
  }
  return {};
}

Result<void, ReplaceFailure> durable_replace(const std::filesystem::path& target,
                                             std::span<const std::uint8_t> contents,
                                             const ReplaceHooks& hooks) {
  std::filesystem::path temporary;
  auto created = hooks.create_temporary ? hooks.create_temporary(target, temporary)
                                        : create_sibling(target, temporary);
  // Returned without fail: there is no descriptor to close yet, and a creator that fails cleans up
  // after itself.
  if (!created) return make_error(ReplaceFailure{ReplaceStep::CreateTemporary, created.error()});
  UniqueFd fd = std::move(*created);
  const auto fail = [&](ReplaceStep step, IoError error) {
    // A half-written temporary file is of no use to anyone.
    fd.reset();
    ::unlink(temporary.c_str());
    return make_error(ReplaceFailure{step, std::move(error)});
  };
  if (auto r = write_all(fd.get(), contents); !r) return fail(ReplaceStep::Write, r.error());
  if (auto r = sync_fd(fd.get(), hooks.data_only); !r) return fail(ReplaceStep::Sync, r.error());
  // Closed explicitly so that an error reported only at close still stops the rename.
  if (auto r = fd.close(); !r) return fail(ReplaceStep::Close, r.error());
  if (hooks.before_rename != nullptr) crash_points::reach(hooks.before_rename);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // The error is built as an argument, before the unlink inside fail can change errno.
    return fail(ReplaceStep::Rename, IoError::last_os_error());
  }
  if (auto r = sync_directory(parent_directory(target), hooks.data_only); !r) {
    // Also bypasses fail: the rename has consumed the temporary name, so nothing is left to
    // delete.
    return make_error(ReplaceFailure{ReplaceStep::SyncDirectory, r.error()});
  }
  return {};
}

}  // namespace quorvex
