/*
 * Asks `MappedPages` for read-write pages and moves them into the wrapper, so one object owns the
 * map; a failure returns early.
 */
#include "src/common/writable_mapping.h"

namespace quorvex {

Result<WritableMapping, IoError> WritableMapping::map_file(int fd, std::uint64_t offset,
                                                           std::size_t length) {
  ASSIGN_OR_RETURN(MappedPages pages,
                   MappedPages::map(fd, offset, length, MappedPages::Access::ReadWrite));
  return WritableMapping(std::move(pages));
}

}  // namespace quorvex
