// Syncs of finished files gathered and run together.
//
// Each fdatasync of a newly written file waits for a journal commit of its
// own when the files are synced one after another. Synced at the same time,
// from one thread each, they share commits: a segment's files then cost
// about one commit instead of one each.
//
// `DeferSyncs` hands a batch to the directory's file writers: while one is
// alive, a file written through `MmapDirectory` and closed on the same
// thread is not synced by its close but added to the batch (its close then
// returns success, with the file's data written but not yet durable). The
// owner of the batch must `wait` for it and treat its error as the close's
// before it relies on any of these files. Directories that never sync (the
// in-memory one) ignore the batch.
//
// Thread safety: a batch belongs to the thread that owns it; `start` runs
// its syncs on threads of its own, which touch only their file's descriptor
// and result slot, and which `wait` or the destructor joins.
//
// Errors: `wait` gives the first failure in the order the files were added,
// as an `IoError` from the sync's errno (the error closing them one by one
// would have reported first).
#pragma once

#include <string>
#include <thread>
#include <vector>

#include "tessary/common/writer.h"
#include "tessary/src/directory/posix_file.h"

namespace tessary {

class SyncBatch {
 public:
  SyncBatch() = default;
  SyncBatch(const SyncBatch&) = delete;
  SyncBatch& operator=(const SyncBatch&) = delete;
  // Joins the syncs still running; files never synced are closed as they are.
  ~SyncBatch();

  // Takes a finished file to sync. Precondition: `start` has not been called.
  void add(posix::UniqueFd fd, std::string path);
  [[nodiscard]] std::size_t size() const noexcept { return files_.size(); }

  // Starts the syncs of every file added, each on its own thread (on the
  // calling thread when a thread cannot be started). Idempotent.
  void start();
  // Starts the syncs if needed, waits for all of them and closes the files.
  [[nodiscard]] IoResult<void> wait();

 private:
  struct File {
    posix::UniqueFd fd;
    std::string path;
    int error = 0;
  };

  std::vector<File> files_;
  std::vector<std::thread> threads_;
  bool started_ = false;
};

// Sends the files closed on this thread to `batch` for as long as it lives;
// the enclosing scope's batch, if any, is restored when it ends.
class DeferSyncs {
 public:
  explicit DeferSyncs(SyncBatch& batch) noexcept;
  DeferSyncs(const DeferSyncs&) = delete;
  DeferSyncs& operator=(const DeferSyncs&) = delete;
  ~DeferSyncs();

 private:
  SyncBatch* enclosing_;
};

// The batch of the calling thread's `DeferSyncs`; null outside of one.
[[nodiscard]] SyncBatch* deferred_sync_batch() noexcept;

// fdatasync of a file, through the fault hook for `path` first; 0 or the
// errno of the failure.
[[nodiscard]] int sync_file(int fd, const std::string& path) noexcept;

}  // namespace tessary
