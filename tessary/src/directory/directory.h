// The text engine's storage interface.
//
// Every file of an engine index (segment files, `meta.json`, `.managed.json`,
// lock files) is read and written through a `Directory`. Paths are relative
// paths inside the directory; callers pass plain file names.
//
// Contract of every implementation:
// - Clones made by `box_clone` share all state: a file written through one
//   clone is visible through every other.
// - `open_write` never overwrites: an existing path gives
//   `OpenWriteError::FileAlreadyExists` and the file is left untouched. The
//   new file exists (empty) from that moment. Its bytes are complete and
//   durable only once the writer is closed with `terminate`.
// - `delete`, `open_read` and `atomic_read` of a missing file report the
//   `FileDoesNotExist` variants, never a generic I/O error. Readers that
//   already hold a slice of a deleted file keep reading the old bytes.
// - `atomic_write` replaces a file whole: readers see the old or the new
//   content, never a mixture. It is meant for `meta.json` and `.managed.json`.
// - `watch` subscribes a callback run after every change of `meta.json`, for
//   as long as the returned handle lives.
//
// Thread safety: implementations are shared between threads; every operation
// may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/result.h"
#include "tessary/common/file_slice.h"
#include "tessary/common/io_error.h"
#include "tessary/common/writer.h"
#include "tessary/src/directory/watch_callback.h"
#include "tessary/src/error/tessary_error.h"

namespace tessary {

// The 8 KiB buffered writer that `open_write` hands out; close it with
// `TerminatingWrite::terminate`.
using WritePtr = BufferedWriter;

// The path, relative to an index directory, of the index metadata.
inline constexpr const char* META_FILEPATH = "meta.json";
// The path of the managed-file registry.
inline constexpr const char* MANAGED_FILEPATH = ".managed.json";

// Result of `Directory::delete_file`.
struct DeleteError {
  enum class Kind { FileDoesNotExist, IoError };

  [[nodiscard]] static DeleteError file_does_not_exist(std::string path) {
    return DeleteError{Kind::FileDoesNotExist, nullptr, std::move(path)};
  }
  [[nodiscard]] static DeleteError io_error(IoError error, std::string path) {
    return DeleteError{Kind::IoError, share(std::move(error)), std::move(path)};
  }

  Kind kind;
  IoErrorPtr io_error_value;  // set for IoError only
  std::string filepath;
};

// Shorthands for the error cases the directories produce and test for.
[[nodiscard]] inline OpenReadError open_read_io_error(IoError error, std::string filepath) {
  return OpenReadError::wrap_io_error(std::move(error), std::move(filepath));
}
[[nodiscard]] inline OpenWriteError open_write_io_error(IoError error, std::string filepath) {
  return OpenWriteError::wrap_io_error(std::move(error), std::move(filepath));
}
[[nodiscard]] inline LockError lock_io_error(IoError error) { return LockError::wrap_io_error(std::move(error)); }
// `LockError::lock_busy()`, made out of line (see directory.cpp).
[[nodiscard]] LockError lock_busy_error();
[[nodiscard]] inline bool is_file_does_not_exist(const OpenReadError& error) {
  return std::holds_alternative<OpenReadError::FileDoesNotExist>(error.variant());
}
[[nodiscard]] inline bool is_file_already_exists(const OpenWriteError& error) {
  return std::holds_alternative<OpenWriteError::FileAlreadyExists>(error.variant());
}

// A lock file definition.
struct Lock {
  std::string_view filepath;
  bool is_blocking;
};

// Held by an index writer for its whole life, so a second writer on the same
// directory fails at once.
inline constexpr Lock INDEX_WRITER_LOCK{".tessary-writer.lock", false};
// Held by a reader while it loads `meta.json` and opens segments, and by
// garbage collection while it decides what to delete; each waits for the
// other.
inline constexpr Lock META_LOCK{".tessary-meta.lock", true};

// An owned guard of a lock: destroying it releases the lock, exactly once.
// Its destructor never throws. Move-only.
class DirectoryLock {
 public:
  class Guard {
   public:
    virtual ~Guard() = default;
  };

  explicit DirectoryLock(std::unique_ptr<Guard> guard) noexcept : guard_(std::move(guard)) {}
  DirectoryLock(DirectoryLock&&) noexcept = default;
  DirectoryLock& operator=(DirectoryLock&&) noexcept = default;

 private:
  std::unique_ptr<Guard> guard_;
};

class Directory {
 public:
  virtual ~Directory() = default;

  // 1. A new handle to the same storage.
  [[nodiscard]] virtual std::unique_ptr<Directory> box_clone() const = 0;
  // 2. Debug text.
  [[nodiscard]] virtual std::string fmt() const = 0;
  // 3. A shared handle over the file's bytes.
  [[nodiscard]] virtual quorvex::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const = 0;
  // 4. A slice over the whole file. The default is `get_file_handle` then a
  //    slice from 0 to the handle's length.
  [[nodiscard]] virtual quorvex::Result<FileSlice, OpenReadError> open_read(const std::string& path) const;
  // 5. Removes the file (named `delete_file` because `delete` is a keyword).
  [[nodiscard]] virtual quorvex::Result<void, DeleteError> delete_file(const std::string& path) const = 0;
  // 6. Whether the file exists; fails only on a storage error.
  [[nodiscard]] virtual quorvex::Result<bool, OpenReadError> exists(const std::string& path) const = 0;
  // 7. Creates a new, empty file and returns an 8 KiB buffered writer to it.
  [[nodiscard]] virtual quorvex::Result<WritePtr, OpenWriteError> open_write(const std::string& path) const = 0;
  // 8. The whole file copied into a byte vector.
  [[nodiscard]] virtual quorvex::Result<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::string& path) const = 0;
  // 9. Replaces the whole file (creating it if needed) in one step.
  [[nodiscard]] virtual IoResult<void> atomic_write(const std::string& path,
                                                                    std::span<const std::uint8_t> bytes) const = 0;
  // 10. Makes created, moved and deleted names durable.
  [[nodiscard]] virtual IoResult<void> sync_directory() const = 0;
  // 11. Takes `lock`. The default is the generic lock-file protocol
  //     (`acquire_lock_with_lock_file`).
  [[nodiscard]] virtual quorvex::Result<DirectoryLock, LockError> acquire_lock(const Lock& lock) const;
  // 12. Subscribes `callback` to changes of `meta.json`.
  [[nodiscard]] virtual quorvex::Result<WatchHandle, TessaryError> watch(WatchCallback callback) const = 0;
};

// Retries of the generic lock-file protocol.
struct RetryPolicy {
  std::uint32_t num_retries = 0;
  std::uint64_t wait_in_ms = 0;

  // 100 further attempts 100 ms apart for a blocking lock, none otherwise.
  [[nodiscard]] static RetryPolicy for_lock(const Lock& lock) noexcept;
};

// The generic lock-file protocol: the lock is held while the lock file
// exists. Each attempt creates the file with `open_write` and flushes it;
// `FileAlreadyExists` is retried under `policy` and ends in `LockBusy`, any
// other failure ends at once in `LockError::IoError`. The guard deletes the
// lock file. Exclusion is only as wide as the storage: for the in-memory
// directory it covers the clones of one directory object.
[[nodiscard]] quorvex::Result<DirectoryLock, LockError> acquire_lock_with_lock_file(const Directory& directory,
                                                                                  const Lock& lock,
                                                                                  RetryPolicy policy);

}  // namespace tessary
