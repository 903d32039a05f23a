#include "src/common/read_only_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quorvex {

Result<ReadOnlyMapping, IoError> ReadOnlyMapping::map_file(int fd, std::uint64_t offset,
                                                           std::size_t length) {
  if (length == 0) return ReadOnlyMapping();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(IoError::last_os_error());
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, std::uint64_t{length}, &end) || st.st_size < 0 ||
      end > static_cast<std::uint64_t>(st.st_size)) {
    return make_error(IoError(IoErrorKind::InvalidInput,
                              "mapping range extends past the end of the file"));
  }
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const auto page = static_cast<std::uint64_t>(page_size > 0 ? page_size : 4096);
  const std::uint64_t aligned = offset - offset % page;
  const auto delta = static_cast<std::size_t>(offset - aligned);
  const std::size_t base_length = length + delta;  // ≤ file size, so no overflow
  void* base = ::mmap(nullptr, base_length, PROT_READ, MAP_SHARED, fd,
                      static_cast<off_t>(aligned));
  if (base == MAP_FAILED) return make_error(IoError::last_os_error());
  return ReadOnlyMapping(base, base_length, static_cast<const std::uint8_t*>(base) + delta,
                         length);
}

Result<ReadOnlyMapping, IoError> ReadOnlyMapping::map_path(const std::string& path,
                                                           std::uint64_t offset,
                                                           std::size_t length) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return make_error(IoError::last_os_error());
  auto mapped = map_file(fd, offset, length);
  ::close(fd);
  return mapped;
}

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      base_length_(std::exchange(other.base_length_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

ReadOnlyMapping& ReadOnlyMapping::operator=(ReadOnlyMapping&& other) noexcept {
  if (this != &other) {
    release();
    base_ = std::exchange(other.base_, nullptr);
    base_length_ = std::exchange(other.base_length_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ReadOnlyMapping::~ReadOnlyMapping() { release(); }

void ReadOnlyMapping::release() {
  if (base_ != nullptr) ::munmap(base_, base_length_);
  base_ = nullptr;
  base_length_ = 0;
  data_ = nullptr;
  size_ = 0;
}

Result<void, IoError> ReadOnlyMapping::advise_random() const {
  if (base_ != nullptr && ::madvise(base_, base_length_, MADV_RANDOM) != 0) {
    return make_error(IoError::last_os_error());
  }
  return {};
}

Result<void, IoError> ReadOnlyMapping::advise_will_need() const {
  if (base_ != nullptr && ::madvise(base_, base_length_, MADV_WILLNEED) != 0) {
    return make_error(IoError::last_os_error());
  }
  return {};
}

void ReadOnlyMapping::advise_huge_pages() const {
#ifdef MADV_HUGEPAGE
  if (base_ != nullptr) (void)::madvise(base_, base_length_, MADV_HUGEPAGE);
#endif
}

bool ReadOnlyMapping::lock() const {
  return base_ == nullptr || ::mlock(base_, base_length_) == 0;
}

}  // namespace quorvex
