// The in-memory directory: an engine index that writes no files.
//
// Files are `FileSlice`s over byte vectors in one hash map; clones share the
// map and the watch callback list. `open_write` stores an empty file at once
// and hands back a writer (`VecWriter`) that publishes its bytes only on
// `flush` or `terminate`; bytes written after the last flush are lost when the
// writer is destroyed. `atomic_write` of "meta.json" broadcasts the watch
// callbacks on their own thread and does not wait for them. Locks use the
// generic lock-file protocol (`acquire_lock_with_lock_file`), which excludes
// the clones of one directory object.
//
// Thread safety: one reader-writer mutex guards the map and the callback
// list. Reads (`open_read`, `get_file_handle`, `exists`, `atomic_read`) take
// it shared; `open_write`, `delete_file`, `atomic_write`, `watch` and
// `VecWriter::flush` take it exclusively. Callbacks never run under it.
#pragma once

#include <memory>
#include <string>

#include "tessary/src/directory/directory.h"

namespace tessary {

class RamDirectory final : public Directory {
 public:
  // An empty directory.
  RamDirectory();
  // A blocking lock's retries, replaceable so that tests need not wait ten
  // seconds for a lock that never frees.
  void set_lock_retry_policy_for_blocking(RetryPolicy policy);

  [[nodiscard]] std::unique_ptr<Directory> box_clone() const override;
  [[nodiscard]] std::string fmt() const override;
  [[nodiscard]] quorvex::Result<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override;
  [[nodiscard]] quorvex::Result<FileSlice, OpenReadError> open_read(const std::string& path) const override;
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
  explicit RamDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

}  // namespace tessary
