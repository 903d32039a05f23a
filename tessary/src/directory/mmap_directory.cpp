/*
 * Serves a folder on disk as a `Directory`: reads hand out shared memory maps, writes go through
 * plain descriptors, and small files are replaced whole by way of a temporary file. The state sits
 * in one `Inner` that clones share, so a map opened through one clone is a cache hit in another.
 * The cache holds weak references, so the handles given to readers keep a map alive, not the
 * cache. A new file is durable only once its writer is terminated, and inside a deferred sync
 * batch only when that batch's owner has waited for it.
 */
#include "tessary/src/directory/mmap_directory.h"

#include <absl/container/flat_hash_map.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <utility>

#include "src/common/debug_format.h"
#include "src/common/durable_file.h"
#include "tessary/src/directory/file_watcher.h"
#include "tessary/src/directory/io_util.h"
#include "tessary/src/directory/mmap_region.h"
#include "tessary/src/directory/posix_file.h"
#include "tessary/src/directory/sync_batch.h"

namespace tessary {

// State shared by a directory and its clones. `cache_lock` guards `cache`, `sweep_at` and
// `counters`; `root_path` is const and read without it.
struct MmapDirectory::Inner {
  static constexpr std::size_t MIN_SWEEP_AT = 64;

  // `join` reads `root_path`, so `root_path` must stay declared above `watcher`: members are
  // initialized in declaration order, not in the order written here.
  explicit Inner(std::string root) : root_path(std::move(root)), watcher(join(META_FILEPATH)) {}

  // Maps a caller's path to the one used on disk, which is also the cache key. An empty path gives
  // the root itself and an absolute path is taken as it stands, outside the root or not. A root of
  // "/" joined with "a" gives "/a", not "//a".
  [[nodiscard]] std::string join(const std::string& path) const {
    if (path.empty()) return root_path;
    if (path.front() == '/') return path;
    if (!root_path.empty() && root_path.back() == '/') return root_path + path;
    return root_path + "/" + path;
  }

  const std::string root_path;
  std::mutex cache_lock;
  // Keyed by joined path. An entry whose map has gone stays until it is looked up again or swept.
  absl::flat_hash_map<std::string, std::weak_ptr<const MmapRegion>> cache;
  // The cache size at which its entries whose maps are gone are dropped.
  // Segment files get fresh names, so a stale entry's own path is never
  // looked up again: without the sweep every commit and merge of a long
  // session left its files' entries behind for good.
  std::size_t sweep_at = MIN_SWEEP_AT;
  CacheCounters counters;
  FileWatcher watcher;

  // Drops the entries whose maps are gone once the cache has doubled since
  // the last sweep, so that sweeping costs O(1) per insertion. A dropped
  // entry would have been a miss at its next lookup anyway.
  void sweep_stale_entries() {
    // The caller must hold `cache_lock`. With 50 live entries left after a sweep the next one runs
    // at 100; with 10 left it runs at 64, since the minimum keeps a small cache from being swept
    // on nearly every insertion.
    if (cache.size() < sweep_at) return;
    for (auto it = cache.begin(); it != cache.end();) {
      if (it->second.expired()) {
        // The iterator moves on before the erase, because erasing from a `flat_hash_map`
        // invalidates the iterator to the erased element.
        cache.erase(it++);
      } else {
        ++it;
      }
    }
    sweep_at = std::max(MIN_SWEEP_AT, 2 * cache.size());
  }
};

namespace {

// A written file; `terminate` makes its data durable, or hands the file to
// the thread's sync batch, whose owner waits for it (see sync_batch.h).
class SafeFileWriter final : public TerminatingWrite {
 public:
  SafeFileWriter(posix::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  // Passes on the count that `write_some` reports, so a caller must be ready for less than the
  // whole span and write the rest itself.
  IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    std::size_t written = 0;
    if (int err = posix::write_some(fd_.get(), bytes, written); err != 0) {
      return quorvex::make_error(io_error_from_errno(err));
    }
    return written;
  }

  // Nothing to do: `write` keeps no bytes in this object. Durability comes from `terminate_ref`.
  IoResult<void> flush() override { return {}; }

 public:
  IoResult<void> terminate_ref(AntiCallToken) override {
    if (SyncBatch* batch = deferred_sync_batch()) {
      // The file's data goes to disk while the batch's other files are
      // being finished.
      posix::start_writeback(fd_.get());
      // The batch now owns the descriptor, so this writer can't be written to again. Success here
      // means handed over, not yet durable; a later sync failure reaches the batch's owner instead
      // of this caller.
      batch->add(std::move(fd_), std::move(path_));
      return {};
    }
    if (int err = sync_file(fd_.get(), path_); err != 0) return quorvex::make_error(io_error_from_errno(err));
    return {};
  }

 private:
  posix::UniqueFd fd_;
  std::string path_;
};

// Holds an flock on an open lock file; closing the file releases it. The
// file itself stays on disk.
class ReleaseLockFile final : public DirectoryLock::Guard {
 public:
  ReleaseLockFile(std::string path, posix::UniqueFd file) : path_(std::move(path)), file_(std::move(file)) {}

 private:
  std::string path_;
  posix::UniqueFd file_;
};

char random_name_char() {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One engine per thread, since a shared one would need a lock around each draw.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // The bound is inclusive and `sizeof` counts the closing NUL: 63 bytes, so indexes run from 0 to
  // 61 and the NUL is never picked.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof ALPHABET - 2);
  return ALPHABET[pick(engine)];
}

constexpr int MAX_TEMP_NAME_ATTEMPTS = 128;

}  // namespace

IoResult<void> atomic_replace_file(const std::string& full_path, std::span<const std::uint8_t> bytes) {
  const std::size_t slash = full_path.find_last_of('/');
  if (slash != std::string::npos && full_path.find_first_not_of('/') == std::string::npos) {
    return quorvex::make_error(IoError(IoErrorKind::InvalidInput, "Path {:?} does not have parent directory."));
  }
  // Keeps the trailing slash, so "/a/meta.json" gets a temporary such as "/a/.tmpXXXXXX" in its
  // own folder. A path without a slash gives an empty prefix and a temporary in the working
  // directory.
  const std::string prefix = slash == std::string::npos ? std::string() : full_path.substr(0, slash + 1);

  quorvex::ReplaceHooks hooks;
  hooks.create_temporary = [&prefix](const std::filesystem::path&,
                                     std::filesystem::path& temporary) -> IoResult<posix::UniqueFd> {
    for (int attempt = 0;; ++attempt) {
      std::string name = prefix + ".tmp";
      for (int i = 0; i < 6; ++i) name.push_back(random_name_char());
      posix::UniqueFd fd;
      // `O_EXCL` makes a name clash fail with `EEXIST` instead of opening a file that another
      // writer is still filling.
      const int err = posix::open_file(name, O_RDWR | O_CREAT | O_EXCL, 0600, fd);
      if (err == 0) {
        temporary = name;
        return fd;
      }
      // Only a clash is worth another random name; other errors return at once. The 128th clash in
      // a row is returned as `EEXIST`.
      if (err != EEXIST || attempt + 1 == MAX_TEMP_NAME_ATTEMPTS) {
        return quorvex::make_error(io_error_from_errno(err));
      }
    }
  };
  hooks.data_only = true;
  auto replaced = quorvex::durable_replace(full_path, bytes, hooks);
  if (!replaced) {
    // A write that took no byte is this engine's write-zero error.
    const std::optional<int> code = replaced.error().error.os_code();
    return quorvex::make_error(code.has_value() ? replaced.error().error
                                                : io_error_from_errno(posix::WRITE_ZERO));
  }
  return {};
}

quorvex::Result<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const std::string& directory_path) {
  struct stat st {};
  if (::stat(directory_path.c_str(), &st) != 0) {
    return quorvex::make_error(OpenDirectoryError(OpenDirectoryError::DoesNotExist{directory_path}));
  }
  // The canonical path is absolute and free of symbolic links, so a later change of working
  // directory or of a link doesn't move this directory. `realpath` allocates the result, which is
  // freed once copied. Errors still name the path as the caller gave it.
  char* canonical = ::realpath(directory_path.c_str(), nullptr);
  if (canonical == nullptr) {
    return quorvex::make_error(OpenDirectoryError::wrap_io_error(io_error_from_errno(errno), directory_path));
  }
  std::string root(canonical);
  std::free(canonical);
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return quorvex::make_error(OpenDirectoryError(OpenDirectoryError::NotADirectory{directory_path}));
  }
  return MmapDirectory(std::make_shared<Inner>(std::move(root)));
}

std::size_t MmapDirectory::cached_paths() const {
  std::lock_guard<std::mutex> lock(inner_->cache_lock);
  return inner_->cache.size();
}

const std::string& MmapDirectory::root_path() const noexcept { return inner_->root_path; }

CacheCounters MmapDirectory::cache_counters() const {
  std::lock_guard<std::mutex> lock(inner_->cache_lock);
  return inner_->counters;
}

std::unique_ptr<Directory> MmapDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new MmapDirectory(inner_));
}

std::string MmapDirectory::fmt() const { return "MmapDirectory(" + quorvex::debug_str(inner_->root_path) + ")"; }

quorvex::Result<std::shared_ptr<const FileHandle>, OpenReadError> MmapDirectory::get_file_handle(
    const std::string& path) const {
  const std::string full_path = inner_->join(path);
  // Held across the open and the mapping, so two threads that miss on the same path can't both map
  // it: the second finds the first one's entry.
  std::lock_guard<std::mutex> lock(inner_->cache_lock);
  if (auto it = inner_->cache.find(full_path); it != inner_->cache.end()) {
    // Locking the weak reference both tests the map and keeps it alive for the new handle, so it
    // can't vanish in between.
    if (MmapArc map = it->second.lock()) {
      ++inner_->counters.hit;
      return std::shared_ptr<const FileHandle>(std::make_shared<const OwnedBytesHandle>(OwnedBytes::from_owner(map, map->bytes())));
    }
    inner_->cache.erase(it);
  }
  // Counted before the open, so a missing file or a failed mapping is a miss too.
  ++inner_->counters.miss;
  posix::UniqueFd fd;
  if (int err = posix::open_file(full_path, O_RDONLY, 0, fd); err != 0) {
    if (err == ENOENT) return quorvex::make_error(OpenReadError::file_does_not_exist(full_path));
    return quorvex::make_error(open_read_io_error(io_error_from_errno(err), full_path));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the size belongs to the very file being mapped even
  // if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    return quorvex::make_error(open_read_io_error(io_error_from_errno(errno), full_path));
  }
  // `mmap` rejects a length of zero, so an empty file gets empty bytes without a map. It is not
  // cached, and each open of it counts as a miss.
  if (st.st_size == 0) return std::shared_ptr<const FileHandle>(std::make_shared<const OwnedBytesHandle>(OwnedBytes::empty()));
  int err = 0;
  std::unique_ptr<MmapRegion> region =
      MmapRegion::map_read_only(fd.get(), static_cast<std::size_t>(st.st_size), err);
  if (region == nullptr) return quorvex::make_error(open_read_io_error(io_error_from_errno(err), full_path));
  MmapArc map(std::move(region));
  inner_->cache.insert_or_assign(full_path, map);
  // `map` still holds the new region here, so the sweep can't drop the entry just added.
  inner_->sweep_stale_entries();
  return std::shared_ptr<const FileHandle>(std::make_shared<const OwnedBytesHandle>(OwnedBytes::from_owner(map, map->bytes())));
}

quorvex::Result<void, DeleteError> MmapDirectory::delete_file(const std::string& path) const {
  if (::unlink(inner_->join(path).c_str()) != 0) {
    // Saved at once, because later calls may overwrite `errno`.
    int err = errno;
    if (err == ENOENT) return quorvex::make_error(DeleteError::file_does_not_exist(path));
    return quorvex::make_error(DeleteError::io_error(io_error_from_errno(err), path));
  }
  return {};
}

quorvex::Result<bool, OpenReadError> MmapDirectory::exists(const std::string& path) const {
  struct stat st {};
  if (::stat(inner_->join(path).c_str(), &st) == 0) return true;
  int err = errno;
  // Only `ENOENT` answers the question with no. Other failures, such as a refused permission,
  // leave it open and are returned as errors.
  if (err == ENOENT) return false;
  return quorvex::make_error(open_read_io_error(io_error_from_errno(err), path));
}

quorvex::Result<WritePtr, OpenWriteError> MmapDirectory::open_write(const std::string& path) const {
  posix::UniqueFd fd;
  std::string full_path = inner_->join(path);
  // `O_EXCL` refuses an existing file, so a file already written is never truncated or reopened
  // for writing here.
  if (int err = posix::open_file(full_path, O_WRONLY | O_CREAT | O_EXCL, 0666, fd); err != 0) {
    if (err == EEXIST) return quorvex::make_error(OpenWriteError::file_already_exists(path));
    return quorvex::make_error(open_write_io_error(io_error_from_errno(err), path));
  }
  return WritePtr(std::make_unique<SafeFileWriter>(std::move(fd), std::move(full_path)));
}

// Reads the file afresh, past the map cache: a live map of a file replaced by `atomic_write` would
// still show the old contents.
quorvex::Result<std::vector<std::uint8_t>, OpenReadError> MmapDirectory::atomic_read(const std::string& path) const {
  posix::UniqueFd fd;
  if (int err = posix::open_file(inner_->join(path), O_RDONLY, 0, fd); err != 0) {
    if (err == ENOENT) return quorvex::make_error(OpenReadError::file_does_not_exist(path));
    return quorvex::make_error(open_read_io_error(io_error_from_errno(err), path));
  }
  std::vector<std::uint8_t> bytes;
  if (int err = posix::read_whole_file(fd.get(), bytes); err != 0) {
    return quorvex::make_error(open_read_io_error(io_error_from_errno(err), path));
  }
  return bytes;
}

IoResult<void> MmapDirectory::atomic_write(const std::string& path,
                                                           std::span<const std::uint8_t> bytes) const {
  return atomic_replace_file(inner_->join(path), bytes);
}

IoResult<void> MmapDirectory::sync_directory() const {
  if (int err = posix::sync_dir(inner_->root_path); err != 0) return quorvex::make_error(io_error_from_errno(err));
  return {};
}

quorvex::Result<DirectoryLock, LockError> MmapDirectory::acquire_lock(const Lock& lock) const {
  posix::UniqueFd fd;
  // Opened without `O_EXCL`, since the lock is the flock and not the file's presence: a lock file
  // left by a dead process doesn't block anyone. Each call opens its own description, so two
  // acquisitions within one process also exclude each other.
  if (int err = posix::open_file(inner_->join(std::string(lock.filepath)), O_WRONLY | O_CREAT, 0666, fd); err != 0) {
    return quorvex::make_error(lock_io_error(io_error_from_errno(err)));
  }
  if (lock.is_blocking) {
    int rc;
    do {
      // A signal can interrupt the wait with `EINTR`, which is no failure, so the wait starts
      // again.
      rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return quorvex::make_error(lock_io_error(io_error_from_errno(errno)));
  } else if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Without waiting, each failure of `flock` is reported as busy, whatever its `errno`.
    return quorvex::make_error(lock_busy_error());
  }
  return DirectoryLock(std::make_unique<ReleaseLockFile>(std::string(lock.filepath), std::move(fd)));
}

quorvex::Result<WatchHandle, TessaryError> MmapDirectory::watch(WatchCallback callback) const {
  // The watcher lives in `Inner`, so callbacks registered through different clones share one
  // watcher on the meta file.
  return inner_->watcher.watch(std::move(callback));
}

}  // namespace tessary
