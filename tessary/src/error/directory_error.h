// Errors of opening files and directories and of taking lock files.
//
// Plain immutable values, safe to copy and hand between threads; the I/O
// errors inside are shared. `to_string` is the user-facing text and
// `debug_string` the debug form that `TessaryError`'s texts embed.
#pragma once

#include <string>
#include <variant>

#include "tessary/common/io_error.h"
#include "tessary/src/error/incompatibility.h"

namespace tessary {

// A wrapped cause in an error chain.
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  [[nodiscard]] virtual std::string to_string() const = 0;
  [[nodiscard]] virtual std::string debug_string() const = 0;
};

// Opening a file for reading.
class OpenReadError final : public ErrorSource {
 public:
  struct FileDoesNotExist {
    std::string path;
  };
  struct IoError {
    IoErrorPtr io_error;
    std::string filepath;
  };
  struct IncompatibleIndex {
    Incompatibility incompatibility;
  };
  using Variant = std::variant<FileDoesNotExist, IoError, IncompatibleIndex>;

  OpenReadError(Variant v) : v_(std::move(v)) {}  // NOLINT: each case converts
  [[nodiscard]] static OpenReadError file_does_not_exist(std::string path) {
    return OpenReadError(FileDoesNotExist{std::move(path)});
  }
  [[nodiscard]] static OpenReadError wrap_io_error(tessary::IoError error, std::string filepath) {
    return OpenReadError(IoError{share(std::move(error)), std::move(filepath)});
  }

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  [[nodiscard]] std::string to_string() const override;
  [[nodiscard]] std::string debug_string() const override;

 private:
  Variant v_;
};

// Opening a file for writing.
class OpenWriteError final : public ErrorSource {
 public:
  struct FileAlreadyExists {
    std::string path;
  };
  struct IoError {
    IoErrorPtr io_error;
    std::string filepath;
  };
  using Variant = std::variant<FileAlreadyExists, IoError>;

  OpenWriteError(Variant v) : v_(std::move(v)) {}  // NOLINT
  [[nodiscard]] static OpenWriteError file_already_exists(std::string path) {
    return OpenWriteError(FileAlreadyExists{std::move(path)});
  }
  [[nodiscard]] static OpenWriteError wrap_io_error(tessary::IoError error, std::string filepath) {
    return OpenWriteError(IoError{share(std::move(error)), std::move(filepath)});
  }

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  [[nodiscard]] std::string to_string() const override;
  [[nodiscard]] std::string debug_string() const override;

 private:
  Variant v_;
};

// Opening a directory.
class OpenDirectoryError final : public ErrorSource {
 public:
  struct DoesNotExist {
    std::string path;
  };
  struct NotADirectory {
    std::string path;
  };
  struct FailedToCreateTempDir {
    IoErrorPtr io_error;
  };
  struct IoError {
    IoErrorPtr io_error;
    std::string directory_path;
  };
  using Variant = std::variant<DoesNotExist, NotADirectory, FailedToCreateTempDir, IoError>;

  OpenDirectoryError(Variant v) : v_(std::move(v)) {}  // NOLINT
  [[nodiscard]] static OpenDirectoryError wrap_io_error(tessary::IoError error, std::string directory_path) {
    return OpenDirectoryError(IoError{share(std::move(error)), std::move(directory_path)});
  }

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  [[nodiscard]] std::string to_string() const override;
  [[nodiscard]] std::string debug_string() const override;

 private:
  Variant v_;
};

// Taking a lock file.
class LockError {
 public:
  // The lock is held elsewhere.
  struct LockBusy {};
  struct IoError {
    IoErrorPtr io_error;
  };
  using Variant = std::variant<LockBusy, IoError>;

  LockError(Variant v) : v_(std::move(v)) {}  // NOLINT
  [[nodiscard]] static LockError lock_busy() { return LockError(LockBusy{}); }
  [[nodiscard]] static LockError wrap_io_error(tessary::IoError error) {
    return LockError(IoError{share(std::move(error))});
  }

  [[nodiscard]] const Variant& variant() const noexcept { return v_; }
  [[nodiscard]] bool is_lock_busy() const noexcept { return std::holds_alternative<LockBusy>(v_); }
  // "LockBusy", or "IoError(" + the I/O error's debug form + ")".
  [[nodiscard]] std::string debug_string() const;

 private:
  Variant v_;
};

}  // namespace tessary
