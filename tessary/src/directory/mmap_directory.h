// The on-disk directory: an engine index in a folder.
//
// Files are read through read-only shared memory maps (`MmapRegion`) that all
// readers of a file share while any of them holds bytes of it; a cache of weak
// references finds a live map again without a system call; the references of
// released maps are dropped whenever the cache has doubled. Files are written
// with plain writes (`open_write` creates exclusively, mode 0666 before the
// umask) and synced with `fdatasync` when the writer is terminated.
// `atomic_write` writes a ".tmp" sibling with six random letters or digits,
// syncs its data, renames it over the target and then syncs the folder, so a
// replaced `meta.json` survives a power loss. Locks are `flock` locks on lock
// files that stay on disk; each `acquire_lock` opens the file anew, so two
// acquisitions in one process exclude each other too. A `FileWatcher` polls
// `meta.json` once the first callback is subscribed.
//
// Errors carry the path as the caller gave it, except those of
// `get_file_handle` from opening, measuring or mapping, which carry the full
// path.
//
// Thread safety: clones share one inner state. `get_file_handle` holds the
// cache mutex for its whole run (misses included); every other operation
// relies on the file system alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessary/src/directory/directory.h"

namespace tessary {

struct CacheCounters {
  std::uint64_t hit = 0;
  std::uint64_t miss = 0;
};

class MmapDirectory final : public Directory {
 public:
  // Opens an existing folder. A path without metadata gives `DoesNotExist`,
  // a failed canonicalisation `IoError`, a non-folder `NotADirectory`; each
  // carries `directory_path` as given. Nothing is created or written.
  [[nodiscard]] static quorvex::Result<MmapDirectory, OpenDirectoryError> open(const std::string& directory_path);

  // The folder's canonical absolute path.
  [[nodiscard]] const std::string& root_path() const noexcept;
  // Hits and misses of the map cache so far.
  [[nodiscard]] CacheCounters cache_counters() const;
  // Paths the map cache holds an entry for, their maps live or gone.
  [[nodiscard]] std::size_t cached_paths() const;

  [[nodiscard]] std::unique_ptr<Directory> box_clone() const override;
  [[nodiscard]] std::string fmt() const override;
  [[nodiscard]] quorvex::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override;
  [[nodiscard]] quorvex::Result<void, DeleteError> delete_file(const std::string& path) const override;
  [[nodiscard]] quorvex::Result<bool, OpenReadError> exists(const std::string& path) const override;
  [[nodiscard]] quorvex::Result<WritePtr, OpenWriteError> open_write(const std::string& path) const override;
  [[nodiscard]] quorvex::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::string& path) const override;
  [[nodiscard]] IoResult<void> atomic_write(const std::string& path,
                                                            std::span<const std::uint8_t> bytes) const override;
  [[nodiscard]] IoResult<void> sync_directory() const override;
  [[nodiscard]] quorvex::Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override;
  [[nodiscard]] quorvex::Result<WatchHandle, TessaryError> watch(WatchCallback callback) const override;

  struct Inner;

 private:
  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

// Writes `bytes` to a new ".tmp" + six random [A-Za-z0-9] sibling of
// `full_path` (exclusive creation, mode 0600), syncs its data, renames it over
// `full_path` and syncs the parent folder. On failure the temporary file is
// removed and the error returned; a failed folder sync is returned too, after
// the rename has happened.
[[nodiscard]] IoResult<void> atomic_replace_file(const std::string& full_path,
                                                                   std::span<const std::uint8_t> bytes);

}  // namespace tessary
