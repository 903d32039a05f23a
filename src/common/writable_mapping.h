// `WritableMapping`: a move-only, shared, readable and writable memory map
// of a byte range of a file (the writable face of `MappedPages`): stores
// through it reach the file. The destructor only unmaps; nothing is synced
// then.
//
// A store into a hole the file system cannot fill kills the process with
// SIGBUS: callers reserve the range's blocks (posix_fallocate) before they
// store through the map.
//
// Thread safety: as for `MappedPages`; stores to one byte from two threads
// are the caller's race.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "src/common/io_error.h"
#include "src/common/mapped_pages.h"
#include "src/common/result.h"

namespace quorvex {

class WritableMapping {
 public:
  // Maps bytes [offset, offset + length) of `fd`, which must be open for
  // reading and writing. The range must lie inside the file; length 0 gives
  // an empty mapping.
  [[nodiscard]] static Result<WritableMapping, IoError> map_file(int fd, std::uint64_t offset,
                                                                 std::size_t length);

  // An empty mapping: no bytes, nothing to release.
  WritableMapping() = default;

  [[nodiscard]] std::uint8_t* data() const { return pages_.data(); }
  [[nodiscard]] std::size_t size() const { return pages_.size(); }
  [[nodiscard]] bool empty() const { return pages_.size() == 0; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {pages_.data(), pages_.size()}; }

  // msync of [offset, offset + length), the start rounded down to its page,
  // clipped to the mapping: MS_SYNC (waits for the write) or, with `wait`
  // false, MS_ASYNC (schedules it; an fsync of the file then waits).
  // Nothing happens when `offset` is past the mapping.
  [[nodiscard]] Result<void, IoError> sync_range(std::size_t offset, std::size_t length,
                                                 bool wait = true) const {
    return pages_.sync(offset, length, wait);
  }

  // Unmaps now; the mapping is empty afterwards.
  void unmap() { pages_.release(); }

 private:
  explicit WritableMapping(MappedPages pages) : pages_(std::move(pages)) {}

  MappedPages pages_;
};

}  // namespace quorvex
