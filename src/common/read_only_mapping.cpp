/*
 * Forwards to `MappedPages` with read-only access fixed, and adds the opening and closing of a
 * descriptor for callers that have only a path.
 */
#include "src/common/read_only_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace quorvex {

Result<ReadOnlyMapping, IoError> ReadOnlyMapping::map_file(int fd, std::uint64_t offset,
                                                           std::size_t length) {
  ASSIGN_OR_RETURN(MappedPages pages,
                   MappedPages::map(fd, offset, length, MappedPages::Access::ReadOnly));
  return ReadOnlyMapping(std::move(pages));
}

Result<ReadOnlyMapping, IoError> ReadOnlyMapping::map_path(const std::string& path,
                                                           std::uint64_t offset,
                                                           std::size_t length) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return make_error(IoError::last_os_error());
  // The result is held in a variable so that the descriptor is closed on success and failure
  // alike. A mapping error is already captured by then, so close cannot disturb its errno.
  auto mapped = map_file(fd, offset, length);
  ::close(fd);
  return mapped;
}

Result<void, IoError> ReadOnlyMapping::advise_random() const { return pages_.advise(MADV_RANDOM); }

Result<void, IoError> ReadOnlyMapping::advise_will_need() const {
  return pages_.advise(MADV_WILLNEED);
}

// Does nothing where the platform lacks MADV_HUGEPAGE.
void ReadOnlyMapping::advise_huge_pages() const {
#ifdef MADV_HUGEPAGE
  (void)pages_.advise(MADV_HUGEPAGE);
#endif
}

bool ReadOnlyMapping::lock() const { return pages_.lock(); }

}  // namespace quorvex
