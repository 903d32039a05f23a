/*
 * Turns a byte range of a file into a page-aligned `mmap` and later applies madvise, mlock, msync
 * and munmap to it. The state is two pairs: the kernel's base and length, which the whole-map
 * calls take, and the caller's data pointer and size, which the offsets given to `sync` refer to.
 * `map` does the checking and rounding once and the other methods rely on what it stored. An empty
 * map has null pointers, and that null turns the later operations into successful no-ops.
 */
#include "src/common/mapped_pages.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace quorvex {
namespace {

std::uint64_t page_size() {
  // Queried once and kept. The fallback covers sysconf's -1 on failure; a page size of 0 would
  // make the remainders taken below divide by zero.
  static const std::uint64_t page = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return static_cast<std::uint64_t>(size > 0 ? size : 4096);
  }();
  return page;
}

}  // namespace

Result<MappedPages, IoError> MappedPages::map(int fd, std::uint64_t offset, std::size_t length,
                                              Access access) {
  // mmap refuses a length of 0, so an empty range returns before any system call, whatever its
  // offset.
  if (length == 0) return MappedPages();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(IoError::last_os_error());
  std::uint64_t end = 0;
  // The overflow test comes first: a wrapped sum would be small and pass the size test. A negative
  // st_size is ruled out before the cast, which would make it huge.
  if (__builtin_add_overflow(offset, std::uint64_t{length}, &end) || st.st_size < 0 ||
      end > static_cast<std::uint64_t>(st.st_size)) {
    return make_error(IoError(IoErrorKind::InvalidInput,
                              "mapping range extends past the end of the file"));
  }
  // With 4096-byte pages, offset 4160 gives aligned 4096 and delta 64.
  const std::uint64_t aligned = offset - offset % page_size();
  const auto delta = static_cast<std::size_t>(offset - aligned);
  const std::size_t base_length = length + delta;  // ≤ file size, so no overflow
  const int protection = access == Access::ReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  void* base = ::mmap(nullptr, base_length, protection, MAP_SHARED, fd, static_cast<off_t>(aligned));
  if (base == MAP_FAILED) return make_error(IoError::last_os_error());
  return MappedPages(base, base_length, static_cast<std::uint8_t*>(base) + delta, length);
}

MappedPages::MappedPages(MappedPages&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      base_length_(std::exchange(other.base_length_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedPages& MappedPages::operator=(MappedPages&& other) noexcept {
  if (this != &other) {
    // The old map must go before its base is overwritten, or nothing could unmap it.
    release();
    base_ = std::exchange(other.base_, nullptr);
    base_length_ = std::exchange(other.base_length_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MappedPages::release() {
  if (base_ != nullptr) ::munmap(base_, base_length_);
  base_ = nullptr;
  base_length_ = 0;
  data_ = nullptr;
  size_ = 0;
}

Result<void, IoError> MappedPages::advise(int advice) const {
  if (base_ != nullptr && ::madvise(base_, base_length_, advice) != 0) {
    return make_error(IoError::last_os_error());
  }
  return {};
}

bool MappedPages::lock() const { return base_ == nullptr || ::mlock(base_, base_length_) == 0; }

Result<void, IoError> MappedPages::sync(std::size_t offset, std::size_t length, bool wait) const {
  if (data_ == nullptr || offset >= size_) return {};
  // Compares with what is left instead of adding, since offset + length could overflow: size 100,
  // offset 90 and length 50 give end 100.
  const std::size_t end = length > size_ - offset ? size_ : offset + length;
  // Offsets from the map's start, which lies on a page boundary.
  const auto delta = static_cast<std::size_t>(data_ - static_cast<std::uint8_t*>(base_));
  const std::size_t first = delta + offset;
  // msync needs a page-aligned address. With delta 64 and offset 5000, first is 5064 and start is
  // 4096.
  const std::size_t start = first - static_cast<std::size_t>(first % page_size());
  if (::msync(static_cast<std::uint8_t*>(base_) + start, delta + end - start,
              wait ? MS_SYNC : MS_ASYNC) != 0) {
    return make_error(IoError::last_os_error());
  }
  return {};
}

}  // namespace quorvex
