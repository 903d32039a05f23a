#include "tessary/src/directory/directory.h"

#include <thread>

namespace tessary {
namespace {

// Holds a lock of the generic protocol: the lock file's existence. Releasing
// deletes the file; a failed delete is ignored (the lock may then stay busy,
// which is the conservative outcome).
class DirectoryLockGuard final : public DirectoryLock::Guard {
 public:
  DirectoryLockGuard(std::unique_ptr<Directory> directory, std::string path)
      : directory_(std::move(directory)), path_(std::move(path)) {}
  ~DirectoryLockGuard() override {
    try {
      (void)directory_->delete_file(path_);
    } catch (...) {
      // A guard's release never throws.
    }
  }

 private:
  std::unique_ptr<Directory> directory_;
  std::string path_;
};

enum class AttemptFailure { FileExists, IoError };

}  // namespace

// GCC 12 takes the unused alternative of the error's variant for maybe
// uninitialized when the constructor is inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
LockError lock_busy_error() { return LockError::lock_busy(); }
#pragma GCC diagnostic pop

RetryPolicy RetryPolicy::for_lock(const Lock& lock) noexcept {
  return lock.is_blocking ? RetryPolicy{100, 100} : RetryPolicy{0, 0};
}

quorvex::Result<FileSlice, OpenReadError> Directory::open_read(const std::string& path) const {
  ASSIGN_OR_RETURN(auto handle, get_file_handle(path));
  return FileSlice(std::move(handle));
}

quorvex::Result<DirectoryLock, LockError> Directory::acquire_lock(const Lock& lock) const {
  return acquire_lock_with_lock_file(*this, lock, RetryPolicy::for_lock(lock));
}

quorvex::Result<DirectoryLock, LockError> acquire_lock_with_lock_file(const Directory& directory,
                                                                      const Lock& lock, RetryPolicy policy) {
  std::unique_ptr<Directory> dir = directory.box_clone();
  for (;;) {
    auto writer = dir->open_write(std::string(lock.filepath));
    if (writer) {
      if (auto flushed = writer->flush(); !flushed) {
        return quorvex::make_error(lock_io_error(std::move(flushed.error())));
      }
      return DirectoryLock(std::make_unique<DirectoryLockGuard>(dir->box_clone(), std::string(lock.filepath)));
    }
    if (const auto* failure = std::get_if<OpenWriteError::IoError>(&writer.error().variant())) {
      return quorvex::make_error(LockError(LockError::IoError{failure->io_error}));
    }
    if (policy.num_retries == 0) return quorvex::make_error(lock_busy_error());
    --policy.num_retries;
    // sleep_for resumes after signals on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(policy.wait_in_ms));
  }
}

}  // namespace tessary
