/*
 * Keeps an index's files as slices in a hash map, where a file changes by having its slice
 * replaced whole. Map accesses go through `path_key`, so different spellings of a path reach the
 * same file. `open_write` reserves the key with an empty slice, and the writer it returns replaces
 * that slice at each flush. Saving the metadata file also notifies the watch list. The map, the
 * list and the lock policy live in one shared `Inner`, which clones and open writers keep alive.
 */
#include "tessary/src/directory/ram_directory.h"

#include <absl/container/flat_hash_map.h>

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "tessary/src/directory/path_key.h"

namespace tessary {

struct RamDirectory::Inner {
  mutable std::shared_mutex lock;
  // Keyed by the path's normalised form, so paths compare component-wise.
  absl::flat_hash_map<std::string, FileSlice> fs;
  WatchCallbackList watch_router;
  // The holders of a blocking lock in memory (a reader loading the metas,
  // a file collection) hold it for microseconds, so a waiter polls every
  // millisecond rather than sleeping 100 ms after a brief collision; it
  // still gives up after 10 seconds.
  RetryPolicy blocking_policy{10'000, 1};
};

namespace {

// The file writer of the in-memory directory: bytes collect in a private
// buffer and are published, whole, at each flush.
class VecWriter final : public TerminatingWrite {
 public:
  // Holds the shared state rather than the directory object, so a writer may outlive the
  // `RamDirectory` that opened it.
  VecWriter(std::string path, std::shared_ptr<RamDirectory::Inner> directory)
      : path_(std::move(path)), directory_(std::move(directory)) {}

  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    is_flushed_ = false;
    return bytes.size();
  }

  IoResult<void> flush() override {
    is_flushed_ = true;
    // The buffer is copied, not moved, because each flush publishes the file from its start:
    // writing "ab", flushing, writing "c" and flushing again publishes "ab" and then "abc". The
    // copy is made before the lock is taken, so its cost does not hold up other users of the map.
    FileSlice content = FileSlice::from_bytes(std::vector<std::uint8_t>(data_));
    std::unique_lock<std::shared_mutex> lock(directory_->lock);
    // Stores the slice whether or not the key is still there, so a flush after `delete_file` makes
    // the file exist again.
    directory_->fs.insert_or_assign(path_key(path_), std::move(content));
    return {};
  }

 public:
  IoResult<void> terminate_ref(AntiCallToken) override { return flush(); }

 private:
  std::string path_;
  std::shared_ptr<RamDirectory::Inner> directory_;
  std::vector<std::uint8_t> data_;
  bool is_flushed_ = true;
};

}  // namespace

RamDirectory::RamDirectory() : inner_(std::make_shared<Inner>()) {}

// The policy sits in the shared state, so the change also reaches existing clones.
void RamDirectory::set_lock_retry_policy_for_blocking(RetryPolicy policy) {
  std::unique_lock<std::shared_mutex> lock(inner_->lock);
  inner_->blocking_policy = policy;
}

std::unique_ptr<Directory> RamDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new RamDirectory(inner_));
}

std::string RamDirectory::fmt() const { return "RamDirectory"; }

quorvex::Result<std::shared_ptr<const FileHandle>, OpenReadError> RamDirectory::get_file_handle(
    const std::string& path) const {
  ASSIGN_OR_RETURN(FileSlice slice, open_read(path));
  return std::shared_ptr<const FileHandle>(std::make_shared<const FileSlice>(std::move(slice)));
}

quorvex::Result<FileSlice, OpenReadError> RamDirectory::open_read(const std::string& path) const {
  std::shared_lock<std::shared_mutex> lock(inner_->lock);
  auto it = inner_->fs.find(path_key(path));
  if (it == inner_->fs.end()) return quorvex::make_error(OpenReadError::file_does_not_exist(path));
  // Returned by value while the lock is held; replacing or deleting the map entry later leaves the
  // caller's slice as it was.
  return it->second;
}

quorvex::Result<void, DeleteError> RamDirectory::delete_file(const std::string& path) const {
  std::unique_lock<std::shared_mutex> lock(inner_->lock);
  // `erase` returns the number of entries removed, so the check and the removal are one step under
  // the lock.
  if (inner_->fs.erase(path_key(path)) == 0) return quorvex::make_error(DeleteError::file_does_not_exist(path));
  return {};
}

quorvex::Result<bool, OpenReadError> RamDirectory::exists(const std::string& path) const {
  std::shared_lock<std::shared_mutex> lock(inner_->lock);
  return inner_->fs.contains(path_key(path));
}

quorvex::Result<WritePtr, OpenWriteError> RamDirectory::open_write(const std::string& path) const {
  std::unique_lock<std::shared_mutex> lock(inner_->lock);
  // Tests for the file and reserves its key in one step under the exclusive lock: of two threads
  // opening the same new path, one gets the writer and the other `file_already_exists`.
  auto [it, inserted] = inner_->fs.try_emplace(path_key(path), FileSlice::empty());
  if (!inserted) return quorvex::make_error(OpenWriteError::file_already_exists(path));
  return WritePtr(std::make_unique<VecWriter>(path, inner_));
}

quorvex::Result<std::vector<std::uint8_t>, OpenReadError> RamDirectory::atomic_read(const std::string& path) const {
  ASSIGN_OR_RETURN(FileSlice slice, open_read(path));
  auto bytes = slice.read_bytes();
  if (!bytes) return quorvex::make_error(open_read_io_error(bytes.error(), path));
  auto view = bytes->as_slice();
  return std::vector<std::uint8_t>(view.begin(), view.end());
}

IoResult<void> RamDirectory::atomic_write(const std::string& path,
                                                          std::span<const std::uint8_t> bytes) const {
  // Content and key are built before locking, so the exclusive section is only the map update.
  FileSlice content = FileSlice::from_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  const std::string key = path_key(path);
  {
    std::unique_lock<std::shared_mutex> lock(inner_->lock);
    inner_->fs.insert_or_assign(key, std::move(content));
  }
  // Compares the normalised key, so a save to "./meta.json" notifies as well. The content is
  // already in the map at this point, so a callback that reads the file does not see the version
  // just replaced.
  if (key == META_FILEPATH) {
    std::unique_lock<std::shared_mutex> lock(inner_->lock);
    // Not waited for: the callbacks run on their own thread, after the lock
    // is released, and may use this directory.
    (void)inner_->watch_router.broadcast();
  }
  return {};
}

IoResult<void> RamDirectory::sync_directory() const { return {}; }

quorvex::Result<DirectoryLock, LockError> RamDirectory::acquire_lock(const Lock& lock) const {
  RetryPolicy policy = RetryPolicy::for_lock(lock);
  if (lock.is_blocking) {
    // The policy is copied out and the guard ends with this block, because the lock-file protocol
    // below is given `*this`, whose file operations take the same mutex.
    std::shared_lock<std::shared_mutex> guard(inner_->lock);
    policy = inner_->blocking_policy;
  }
  return acquire_lock_with_lock_file(*this, lock, policy);
}

quorvex::Result<WatchHandle, TessaryError> RamDirectory::watch(WatchCallback callback) const {
  std::unique_lock<std::shared_mutex> lock(inner_->lock);
  return inner_->watch_router.subscribe(std::move(callback));
}

}  // namespace tessary
