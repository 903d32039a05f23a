// Syncs of finished files gathered and run together.
//
// Each fdatasync of a newly written file waits for a journal commit of its
// own when every file is synced as it is finished. Gathered, they share
// one: each file's writeback is started when it is finished (before the
// next file is written), so by the time the batch syncs them the first
// sync's journal commit also carries the other files' block allocations,
// and the later syncs find their data written and nothing left to commit.
// They run one after another on the owner's thread: a thread per file
// would cost more to start than the commits it could still share.
//
// `DeferSyncs` hands a batch to the directory's file writers: while one is
// alive, a file written through `MmapDirectory` and closed on the same
// thread is not synced by its close but added to the batch (its close then
// returns success, with the file's data written but not yet durable). The
// owner of the batch must `wait` for it and treat its error as the close's
// before it relies on any of these files. Directories that never sync (the
// in-memory one) ignore the batch.
//
// Thread safety: a batch belongs to the thread that owns it.
//
// Errors: `wait` gives the first failure in the order the files were added,
// as an `IoError` from the sync's errno (the error closing them one by one
// would have reported first); every file is synced even after a failure.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "tessary/common/writer.h"
#include "tessary/src/directory/posix_file.h"

namespace tessary {

class SyncBatch {
 public:
  SyncBatch() = default;
  SyncBatch(const SyncBatch&) = delete;
  SyncBatch& operator=(const SyncBatch&) = delete;
  // Files never synced are closed as they are.
  ~SyncBatch() = default;

  // Takes a finished file to sync.
  void add(posix::UniqueFd fd, std::string path);
  [[nodiscard]] std::size_t size() const noexcept { return files_.size(); }

  // Syncs every file added so far in order and closes them; the batch is
  // empty afterwards.
  [[nodiscard]] IoResult<void> wait();
  // Closes every file added so far unsynced and returns their paths, for a
  // later `sync_paths`; the batch is empty afterwards.
  [[nodiscard]] std::vector<std::string> release_unsynced();

 private:
  struct File {
    posix::UniqueFd fd;
    std::string path;
  };

  std::vector<File> files_;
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

// Opens and syncs each file of `paths` (absolute) in order. A file that no
// longer exists needs no sync (garbage collection removed it); every other
// file is synced even after a failure, and the first failure is returned.
[[nodiscard]] IoResult<void> sync_paths(std::span<const std::string> paths);

// While one is alive on a thread, the segments that thread finishes leave
// their files unsynced and hand their paths to the index's directory
// (`ManagedDirectory::note_unsynced_files`), whose next durable save of
// meta.json syncs them first: a commit that only makes documents visible
// costs no sync, and a commit that must last still covers every file it
// names. Nested scopes restore the enclosing setting.
class LeaveSegmentsUnsynced {
 public:
  explicit LeaveSegmentsUnsynced(bool leave) noexcept;
  LeaveSegmentsUnsynced(const LeaveSegmentsUnsynced&) = delete;
  LeaveSegmentsUnsynced& operator=(const LeaveSegmentsUnsynced&) = delete;
  ~LeaveSegmentsUnsynced();

 private:
  bool enclosing_;
};

// Whether the calling thread is inside a `LeaveSegmentsUnsynced(true)`.
[[nodiscard]] bool segments_left_unsynced() noexcept;

}  // namespace tessary
