/*
 * Turns positional file I/O, mappings, locks and renames into calls that return an `IoResult`
 * instead of leaving the caller to read errno. An operation that consults the fault hook does so
 * once, before its system call and outside the retry loop, so an injected error comes back in the
 * same form as a real one with that call never made. Argument checks and empty requests are
 * settled before the hook is asked. `File` hands its descriptor and path to `Mapping::map`, and
 * the stored path is what later hook calls see, which is why a rename has to be recorded with
 * `note_renamed`.
 */
#include "src/vask/posix_file.h"

#include "src/common/durable_file.h"
#include "src/common/read_all.h"
#include "src/common/write_all.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>

namespace quorvex::vask {
namespace {

using crash_points::fault_for;

IoError io_from_errno(int code) { return IoError::from_os(code); }

}  // namespace

void File::close() { fd_.reset(); }

IoResult<File> File::open(const std::filesystem::path& path, int flags, unsigned mode) {
  if (const int injected = fault_for(SysOp::Open, path.string())) return make_error(io_from_errno(injected));
  int fd;
  do {
    // O_CLOEXEC is set in the open itself, so there is no moment at which a concurrent fork and
    // exec could inherit the descriptor.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return make_error(IoError::last_os_error());
  return File(fd, path.string());
}

IoResult<std::size_t> File::pread_some(std::span<std::uint8_t> out, std::uint64_t offset) const {
  if (const int injected = fault_for(SysOp::Read, path_)) return make_error(io_from_errno(injected));
  return quorvex::read_full_at(fd_.get(), offset, out);
}

IoResult<void> File::pread_exact(std::span<std::uint8_t> out, std::uint64_t offset) const {
  ASSIGN_OR_RETURN(const std::size_t n, pread_some(out, offset));
  // A short count means the file ended: asking for 4096 bytes at offset 8192 of a 10000-byte file
  // yields 1808 and fails here. The front of `out` may already be overwritten by then.
  if (n != out.size()) return make_error(IoError::unexpected_eof());
  return {};
}

IoResult<void> File::pwrite_all(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return pwrite2_all(bytes, {}, offset);
}

IoResult<void> File::pwrite2_all(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                                 std::uint64_t offset) {
  // One hook check covers both spans, so a test can fail the pair as a whole but not between
  // `first` and `second`.
  if (const int injected = fault_for(SysOp::Write, path_)) return make_error(io_from_errno(injected));
  return write_all_at(fd_.get(), offset, first, second);
}

IoResult<void> File::sync() {
  if (const int injected = fault_for(SysOp::Sync, path_)) return make_error(io_from_errno(injected));
  return sync_fd(fd_.get());
}

IoResult<void> File::datasync() {
  if (const int injected = fault_for(SysOp::Sync, path_)) return make_error(io_from_errno(injected));
  return sync_fd(fd_.get(), /*data_only=*/true);
}

IoResult<void> File::truncate(std::uint64_t length) {
  // off_t is signed, so the cast below would turn a larger length into a negative one.
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return make_error(IoError(IoErrorKind::InvalidInput, "file length exceeds the signed 64-bit range"));
  }
  if (const int injected = fault_for(SysOp::Truncate, path_)) return make_error(io_from_errno(injected));
  while (::ftruncate(fd_.get(), static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return make_error(IoError::last_os_error());
  }
  return {};
}

IoResult<void> File::allocate(std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return make_error(IoError(IoErrorKind::InvalidInput, "file length exceeds the signed 64-bit range"));
  }
  // posix_fallocate rejects a zero length with EINVAL; here reserving nothing succeeds.
  if (length == 0) return {};
  if (const int injected = fault_for(SysOp::Allocate, path_)) return make_error(io_from_errno(injected));
  int err = 0;
  // posix_fallocate returns its error number and does not set errno, so the result itself is
  // compared and reported.
  while ((err = ::posix_fallocate(fd_.get(), 0, static_cast<off_t>(length))) == EINTR) {
  }
  if (err != 0) return make_error(io_from_errno(err));
  return {};
}

IoResult<void> File::write_zeros(std::uint64_t from, std::uint64_t to) {
  if (to > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return make_error(IoError(IoErrorKind::InvalidInput, "file length exceeds the signed 64-bit range"));
  }
  // Besides skipping empty ranges, this keeps the unsigned `to - from` below from wrapping when
  // `from` lies past `to`.
  if (from >= to) return {};
  if (const int injected = fault_for(SysOp::Allocate, path_)) return make_error(io_from_errno(injected));
  static const std::array<std::uint8_t, 65536> ZEROS{};
  while (from < to) {
    // Zeroing [0, 150000) takes three writes, of 65536, 65536 and 18928 bytes.
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, ZEROS.size()));
    TRY(write_all_at(fd_.get(), from, std::span<const std::uint8_t>(ZEROS.data(), len), {}));
    from += len;
  }
  return {};
}

IoResult<std::uint64_t> File::size() const {
  if (const int injected = fault_for(SysOp::Stat, path_)) return make_error(io_from_errno(injected));
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return make_error(IoError::last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

// An inode number is unique only within its device, so both must match. The hook is not consulted.
IoResult<std::pair<dev_t, ino_t>> File::identity() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return make_error(IoError::last_os_error());
  return std::pair{st.st_dev, st.st_ino};
}

IoResult<void> File::lock_exclusive() {
  // Whatever the reason (held elsewhere, interrupted, unsupported), the caller
  // only learns that the database cannot be locked now.
  if (fault_for(SysOp::Lock, path_) != 0 || ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    return make_error(IoError(IoErrorKind::WouldBlock, LOCKED_MESSAGE));
  }
  return {};
}

IoResult<Mapping> Mapping::map(const File& file, std::uint64_t length) {
  if (length == 0 || length > std::numeric_limits<std::size_t>::max()) {
    return make_error(IoError(IoErrorKind::InvalidInput, "cannot map an empty or oversized file"));
  }
  if (const int injected = fault_for(SysOp::Map, file.path())) return make_error(io_from_errno(injected));
  Mapping m;
  ASSIGN_OR_RETURN(m.mapping_, quorvex::WritableMapping::map_file(file.fd(), 0, static_cast<std::size_t>(length)));
  m.path_ = file.path();
  return m;
}

IoResult<void> Mapping::sync_range(std::size_t offset, std::size_t length, bool wait) {
  // Nothing mapped lies at or past the end, so such a request succeeds without reaching the hook.
  if (!is_mapped() || offset >= size()) return {};
  if (const int injected = fault_for(SysOp::MSync, path_)) return make_error(io_from_errno(injected));
  return mapping_.sync_range(offset, length, wait);
}

void Mapping::release_resident() const {
  if (is_mapped()) (void)::madvise(data(), size(), MADV_DONTNEED);
}

IoResult<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The hook is given the destination, so a test picks a rename by the name it would produce.
  if (const int injected = fault_for(SysOp::Rename, to.string())) return make_error(io_from_errno(injected));
  if (::rename(from.c_str(), to.c_str()) != 0) return make_error(IoError::last_os_error());
  return {};
}

IoResult<void> commit_replacement(const std::filesystem::path& tmp, const std::filesystem::path& target) {
  // An injected failure never reaches `rename_into_place`, so `tmp` is deleted here to leave the
  // same state as a failed rename.
  if (const int injected = fault_for(SysOp::Rename, target.string())) {
    ::unlink(tmp.c_str());
    return make_error(io_from_errno(injected));
  }
  return rename_into_place(tmp, target);
}

IoResult<std::pair<dev_t, ino_t>> path_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_error(IoError::last_os_error());
  return std::pair{st.st_dev, st.st_ino};
}

void sync_directory_of(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent path, which cannot be opened; its directory is the
  // current one.
  if (dir.empty()) dir = ".";
  // The hook sees the folder's open and sync as it sees a file's, so a crash
  // test can stop the process just before the sync.
  if (fault_for(SysOp::Open, dir.string()) != 0 || fault_for(SysOp::Sync, dir.string()) != 0) return;
  (void)sync_directory(dir);
}

}  // namespace quorvex::vask
