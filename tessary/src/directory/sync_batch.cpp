#include "tessary/src/directory/sync_batch.h"

#include <system_error>
#include <utility>

#include "src/common/crash_points.h"
#include "src/common/invariant.h"
#include "tessary/src/directory/io_util.h"

namespace tessary {
namespace {

thread_local SyncBatch* DEFERRED_SYNCS = nullptr;

}  // namespace

int sync_file(int fd, const std::string& path) noexcept {
  try {
    if (const int injected = quorvex::crash_points::fault_for(quorvex::crash_points::FileOp::Sync, path)) {
      return injected;
    }
  } catch (...) {
    // A fault handler that cannot run (its copy failed to allocate) injects
    // nothing.
  }
  return posix::data_sync(fd);
}

SyncBatch::~SyncBatch() {
  for (std::thread& thread : threads_) thread.join();
}

void SyncBatch::add(posix::UniqueFd fd, std::string path) {
  quorvex::check_invariant(!started_, "a file added to a sync batch already started");
  files_.push_back(File{std::move(fd), std::move(path), 0});
}

void SyncBatch::start() {
  if (started_) return;
  started_ = true;
  threads_.reserve(files_.size());
  for (File& file : files_) {
    try {
      threads_.emplace_back([&file] { file.error = sync_file(file.fd.get(), file.path); });
    } catch (const std::system_error&) {
      file.error = sync_file(file.fd.get(), file.path);
    }
  }
}

IoResult<void> SyncBatch::wait() {
  start();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  for (File& file : files_) {
    file.fd = posix::UniqueFd();
    if (file.error != 0) return quorvex::make_error(io_error_from_errno(file.error));
  }
  return {};
}

DeferSyncs::DeferSyncs(SyncBatch& batch) noexcept : enclosing_(std::exchange(DEFERRED_SYNCS, &batch)) {}

DeferSyncs::~DeferSyncs() { DEFERRED_SYNCS = enclosing_; }

SyncBatch* deferred_sync_batch() noexcept { return DEFERRED_SYNCS; }

}  // namespace tessary
