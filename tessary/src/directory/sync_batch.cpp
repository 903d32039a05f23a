/*
 * Syncs files one at a time or as a gathered group, where the first error is kept while the
 * remaining files are still synced. Two thread-local settings carry the choice to code further
 * down the call chain: which batch receives closed files, and whether finished segments stay
 * unsynced. Scope objects save the previous setting and put it back, so nested scopes must end in
 * reverse order of creation.
 */
#include "tessary/src/directory/sync_batch.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

#include "src/common/crash_points.h"
#include "tessary/src/directory/io_util.h"

namespace tessary {
namespace {

// Not owned: the batch must outlive the `DeferSyncs` that points here.
thread_local SyncBatch* DEFERRED_SYNCS = nullptr;
thread_local bool SEGMENTS_LEFT_UNSYNCED = false;

}  // namespace

int sync_file(int fd, const std::string& path) noexcept {
  try {
    if (const int injected = quorvex::crash_points::fault_for(quorvex::crash_points::FileOp::Sync, path)) {
      // An injected fault takes the place of the sync, which is then not run.
      return injected;
    }
  } catch (...) {
    // A fault handler that cannot run (its copy failed to allocate) injects
    // nothing.
  }
  return posix::data_sync(fd);
}

void SyncBatch::add(posix::UniqueFd fd, std::string path) { files_.push_back(File{std::move(fd), std::move(path)}); }

IoResult<void> SyncBatch::wait() {
  int first_error = 0;
  for (File& file : files_) {
    const int error = sync_file(file.fd.get(), file.path);
    // Results of 0, EIO and ENOSPC in that order give EIO.
    if (first_error == 0) first_error = error;
  }
  // Files whose sync failed are dropped too, so a second `wait` does not retry them.
  files_.clear();
  if (first_error != 0) return quorvex::make_error(io_error_from_errno(first_error));
  return {};
}

std::vector<std::string> SyncBatch::release_unsynced() {
  std::vector<std::string> paths;
  paths.reserve(files_.size());
  for (File& file : files_) paths.push_back(std::move(file.path));
  files_.clear();
  return paths;
}

IoResult<void> sync_paths(std::span<const std::string> paths) {
  int first_error = 0;
  for (const std::string& path : paths) {
    posix::UniqueFd fd;
    int error = posix::open_file(path, O_RDONLY | O_CLOEXEC, 0, fd);
    if (error == ENOENT) continue;
    if (error == 0) error = sync_file(fd.get(), path);
    if (first_error == 0) first_error = error;
  }
  if (first_error != 0) return quorvex::make_error(io_error_from_errno(first_error));
  return {};
}

// An inner scope with `false` turns the setting off until it ends, even inside a `true` one.
LeaveSegmentsUnsynced::LeaveSegmentsUnsynced(bool leave) noexcept
    : enclosing_(std::exchange(SEGMENTS_LEFT_UNSYNCED, leave)) {}

LeaveSegmentsUnsynced::~LeaveSegmentsUnsynced() { SEGMENTS_LEFT_UNSYNCED = enclosing_; }

bool segments_left_unsynced() noexcept { return SEGMENTS_LEFT_UNSYNCED; }

DeferSyncs::DeferSyncs(SyncBatch& batch) noexcept : enclosing_(std::exchange(DEFERRED_SYNCS, &batch)) {}

DeferSyncs::~DeferSyncs() { DEFERRED_SYNCS = enclosing_; }

SyncBatch* deferred_sync_batch() noexcept { return DEFERRED_SYNCS; }

}  // namespace tessary
