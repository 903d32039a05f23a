// `SegmentWriter`: appends the data blobs of a storage file being rewritten,
// each at the next multiple of 8192 (byte layout: docs/format/storage_file.md).
//
// Borrows the file, which must outlive it. Not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "src/vask/manifest.h"
#include "src/vask/posix_file.h"

namespace quorvex::vask {

class SegmentWriter {
 public:
  explicit SegmentWriter(File& file) : file_(file) {}

  // Writes `bytes` at `current_offset` rounded up to a multiple of 8192 and
  // returns (offset, length). Blobs of 2^32 bytes or more fail with
  // "Segment data exceeds u32::MAX bytes" (invalid data) before anything is
  // written, since a node's length is 32 bits wide.
  [[nodiscard]] IoResult<std::pair<std::uint64_t, std::uint32_t>> write_aligned(std::span<const std::uint8_t> bytes);

  // The end of the last blob (8192 before the first).
  [[nodiscard]] std::uint64_t current_offset() const { return current_offset_; }

 private:
  File& file_;
  std::uint64_t current_offset_ = PAGE_ALIGN;
};

}  // namespace quorvex::vask
