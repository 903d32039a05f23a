/*
 * Encodes one block's contiguous byte ranges and decodes them again, and decodes block addresses.
 * Ranges are reduced to their shared boundaries and stored as a count, an absolute first offset
 * and differences, which loading sums back into absolute positions. Both loaders drop the previous
 * block's values first and, after an error, may hold part of the new ones.
 */
#include "tessary/sstable/value.h"

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "tessary/sstable/varint.h"

namespace tessary::sstable {

IoError block_corruption(std::string_view what) {
  return IoError(IoErrorKind::InvalidData, fmt::format("corrupted sstable block: {}", what));
}

// Adjoining ranges share a boundary, so 10..15 followed by 15..22 is held as 10, 15, 22.
void RangeValueWriter::write(const ByteRange& range) {
  if (range.end < range.start) {
    quorvex::fail_invariant(fmt::format("sstable range ends before it starts ({}..{})", range.start, range.end));
  }
  if (vals_.empty()) {
    vals_.push_back(range.start);
  } else if (vals_.back() != range.start) {
    quorvex::fail_invariant(fmt::format(
        "sstable ranges of one block must be contiguous: the range starts at {} but the previous one ended at {}",
        range.start, vals_.back()));
  }
  vals_.push_back(range.end);
}

// The boundaries never decrease, as `write` checks, so no difference wraps: 10, 15, 22 goes out as
// 3, 10, 5, 7. Without ranges only a zero count is written.
void RangeValueWriter::serialize_block(std::vector<std::uint8_t>& out) {
  write_varint(vals_.size(), out);
  std::uint64_t previous = 0;
  for (const std::uint64_t v : vals_) {
    write_varint(v - previous, out);
    previous = v;
  }
  vals_.clear();
}

IoResult<std::size_t> RangeValueReader::load(std::span<const std::uint8_t> block) {
  vals_.clear();
  std::size_t pos = 0;
  const auto count = read_varint(block, pos);
  if (!count) return quorvex::make_error(block_corruption("malformed range count"));
  // A zero count has no first offset behind it, and `*count - 1` below would wrap.
  if (*count == 0) return pos;
  // Every offset takes at least one byte.
  if (*count > block.size() - pos) return quorvex::make_error(block_corruption("more ranges than bytes"));
  const auto first = read_varint(block, pos);
  if (!first) return quorvex::make_error(block_corruption("malformed range offset"));
  vals_.reserve(static_cast<std::size_t>(*count - 1));
  std::uint64_t previous = *first;
  for (std::uint64_t i = 1; i < *count; ++i) {
    const auto delta = read_varint(block, pos);
    if (!delta) return quorvex::make_error(block_corruption("malformed range offset"));
    // Tested before the addition, because an unsigned sum would wrap silently.
    if (*delta > UINT64_MAX - previous) return quorvex::make_error(block_corruption("range offset beyond 2^64"));
    vals_.push_back(ByteRange{previous, previous + *delta});
    previous += *delta;
  }
  return pos;
}

IoResult<std::size_t> BlockAddrValueReader::load(std::span<const std::uint8_t> block) {
  vals_.clear();
  std::size_t pos = 0;
  const auto count = read_varint(block, pos);
  // A failed read leaves `pos` unspecified, so the second read is skipped.
  const auto start = count ? read_varint(block, pos) : std::nullopt;
  if (!count || !start) return quorvex::make_error(block_corruption("malformed block address header"));
  // Every entry takes at least two bytes.
  if (*count > (block.size() - pos) / 2) return quorvex::make_error(block_corruption("more block addresses than bytes"));
  vals_.reserve(static_cast<std::size_t>(*count));
  std::uint64_t byte_start = *start;
  std::uint64_t ordinal = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto len = read_varint(block, pos);
    const auto ord_delta = len ? read_varint(block, pos) : std::nullopt;
    if (!len || !ord_delta) return quorvex::make_error(block_corruption("malformed block address"));
    if (*len > UINT64_MAX - byte_start || *ord_delta > UINT64_MAX - ordinal) {
      return quorvex::make_error(block_corruption("block address beyond 2^64"));
    }
    // The ordinal difference counts for this entry, the length for the next one's start: start 100
    // with pairs (20, 0) and (30, 5) gives 100..120 at ordinal 0 and 120..150 at ordinal 5.
    ordinal += *ord_delta;
    vals_.push_back(BlockAddr{ByteRange{byte_start, byte_start + *len}, ordinal});
    byte_start += *len;
  }
  return pos;
}

}  // namespace tessary::sstable
