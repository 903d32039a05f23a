/*
 * Appends blobs to a file at page-aligned offsets, tracking where the last one ended.
 */
#include "src/vask/segment_writer.h"

namespace quorvex::vask {

IoResult<std::pair<std::uint64_t, std::uint32_t>> SegmentWriter::write_aligned(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > 0xFFFFFFFFull) {
    return make_error(IoError(IoErrorKind::InvalidData, "Segment data exceeds u32::MAX bytes"));
  }
  const std::uint64_t offset = align_to_page(current_offset_);
  TRY(file_.pwrite_all(bytes, offset));
  // Advanced only after the write succeeds, so a retry starts at the same offset.
  current_offset_ = offset + bytes.size();
  return std::pair{offset, static_cast<std::uint32_t>(bytes.size())};
}

}  // namespace quorvex::vask
