// Thin RAII wrappers over the POSIX calls the storage files use: an open
// file with its path, a shared writable memory mapping, and a fault hook
// through which tests make any single call fail or stop the process.
//
// Every call that touches the disk goes through `File` or `Mapping`, so a
// test can fail exactly the write, sync, rename or truncate it means. The
// hook is process-wide; it is meant for single-threaded tests and for the
// crash helper, never for production code (it is empty there, and the check
// is one relaxed atomic load).
//
// Ownership: `File` and `Mapping` are move-only and release in their
// destructors (close, munmap); closing or unmapping never reports an error
// there. Reads and writes are positional (pread/pwrite) and retried while
// interrupted or short; a write that makes no progress is an error.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "src/common/crash_points.h"
#include "src/common/io_error.h"
#include "src/common/result.h"
#include "src/common/unique_fd.h"
#include "src/common/writable_mapping.h"

namespace quorvex::vask {

template <class T>
using IoResult = Result<T, IoError>;

// The fault hook is the shared one (src/common/crash_points.h); these are the
// names the storage code and its tests use for it.
using SysOp = crash_points::FileOp;
using FaultHook = crash_points::FaultHandler;

// Installs (or, with an empty function, removes) the process-wide hook.
// Not thread-safe against concurrent file operations.
inline void set_fault_hook(FaultHook hook) { crash_points::set_fault_handler(std::move(hook)); }

class File {
 public:
  File() = default;
  File(File&& other) noexcept = default;
  File& operator=(File&& other) noexcept = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() = default;

  // open(2) with O_CLOEXEC added; `mode` applies when O_CREAT creates it.
  [[nodiscard]] static IoResult<File> open(const std::filesystem::path& path, int flags,
                                           unsigned mode = 0666);

  [[nodiscard]] bool is_open() const { return fd_.valid(); }
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Reads up to out.size() bytes at `offset`; fewer only at end of file.
  [[nodiscard]] IoResult<std::size_t> pread_some(std::span<std::uint8_t> out, std::uint64_t offset) const;
  // Reads exactly out.size() bytes; the unexpected-end error when the file
  // ends first.
  [[nodiscard]] IoResult<void> pread_exact(std::span<std::uint8_t> out, std::uint64_t offset) const;
  [[nodiscard]] IoResult<void> pwrite_all(std::span<const std::uint8_t> bytes, std::uint64_t offset);
  // Writes `first` then `second` contiguously at `offset` with vectored writes.
  [[nodiscard]] IoResult<void> pwrite2_all(std::span<const std::uint8_t> first,
                                           std::span<const std::uint8_t> second, std::uint64_t offset);
  // fsync, retried while interrupted.
  [[nodiscard]] IoResult<void> sync();
  // fdatasync, retried while interrupted: the data and what reading it back
  // needs (the length), without the timestamps. Fault hook: `SysOp::Sync`.
  [[nodiscard]] IoResult<void> datasync();
  // ftruncate, retried while interrupted. Lengths beyond the signed 64-bit
  // range fail with an invalid-input error before anything happens.
  [[nodiscard]] IoResult<void> truncate(std::uint64_t length);
  // posix_fallocate of [0, length): the blocks exist afterwards and the file
  // is at least `length` long, so stores through a mapping of that range
  // cannot fault on a full disk (ENOSPC is reported here instead).
  [[nodiscard]] IoResult<void> allocate(std::uint64_t length);
  // Writes zeros over [from, to): the blocks then exist and hold data, so a
  // later write into the range rewrites them in place, with no allocation
  // or extent conversion for an fdatasync to record. Fault hook:
  // `SysOp::Allocate` (it reserves space). A failure may leave part of the
  // range written.
  [[nodiscard]] IoResult<void> write_zeros(std::uint64_t from, std::uint64_t to);
  [[nodiscard]] IoResult<std::uint64_t> size() const;
  // Device and inode, to tell whether a path still names this file.
  [[nodiscard]] IoResult<std::pair<dev_t, ino_t>> identity() const;
  // flock(LOCK_EX | LOCK_NB). Any failure is the would-block error
  // "Database is locked by another process".
  [[nodiscard]] IoResult<void> lock_exclusive();

  // Releases the descriptor now (and with it any lock).
  void close();
  // Records that the file now lives under `path` (after a rename).
  void note_renamed(const std::filesystem::path& path) { path_ = path.string(); }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  quorvex::UniqueFd fd_;
  std::string path_;
};

// A shared writable mapping of the first `length` bytes of a file: the
// shared `quorvex::WritableMapping` with the file's path, for the fault hook.
class Mapping {
 public:
  // Maps `length` bytes (must be > 0) of `file`, readable and writable, shared.
  [[nodiscard]] static IoResult<Mapping> map(const File& file, std::uint64_t length);

  [[nodiscard]] bool is_mapped() const { return !mapping_.empty(); }
  [[nodiscard]] std::uint8_t* data() const { return mapping_.data(); }
  [[nodiscard]] std::size_t size() const { return mapping_.size(); }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return mapping_.bytes(); }

  // msync of [offset, offset + length), the start rounded down to the system
  // page size, clipped to the mapping: MS_SYNC (waits for the write) or, with
  // `wait` false, MS_ASYNC (schedules it; an fsync of the file then waits).
  [[nodiscard]] IoResult<void> sync_range(std::size_t offset, std::size_t length, bool wait = true);
  [[nodiscard]] IoResult<void> sync_all() { return sync_range(0, size()); }

  // Lets go of the pages this process has touched (MADV_DONTNEED), so that
  // rows written or read once do not stay in its resident memory. The bytes
  // stay with the file: a shared mapping hands its written pages to the
  // file's cache, and a later access maps them in again. A refusal is
  // harmless and changes nothing.
  void release_resident() const;
  void unmap() { mapping_.unmap(); }
  void note_renamed(const std::filesystem::path& path) { path_ = path.string(); }

 private:
  quorvex::WritableMapping mapping_;
  std::string path_;
};

// rename(2) through the fault hook.
[[nodiscard]] IoResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// The shared durable-replace commit (`quorvex::rename_into_place`: rename,
// then directory sync; a failed rename deletes `tmp`), through the fault hook.
[[nodiscard]] IoResult<void> commit_replacement(const std::filesystem::path& tmp,
                                                const std::filesystem::path& target);
// stat(2) identity of a path; errors as OS errors.
[[nodiscard]] IoResult<std::pair<dev_t, ino_t>> path_identity(const std::filesystem::path& path);
// Opens the directory holding `path` ("." when it has none) and fsyncs it;
// failures are ignored.
void sync_directory_of(const std::filesystem::path& path);

// The storage file's lock: `file.lock_exclusive()`.
[[nodiscard]] inline IoResult<void> lock_exclusive(File& file) { return file.lock_exclusive(); }

// The message of a held lock.
inline constexpr const char* LOCKED_MESSAGE = "Database is locked by another process";
// The message of a creation that found, under the lock, the database another
// process created after the caller looked.
inline constexpr const char* CREATED_MEANWHILE_MESSAGE = "Database was created by another process meanwhile";

}  // namespace quorvex::vask
