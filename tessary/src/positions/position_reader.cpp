/*
 * Serves values at any offset of a term's sequence. open splits the bytes into widths and packed
 * data and checks both; read and read_summed then share the walk in read_with. The walk keeps an
 * anchor, the offset at which the remaining widths and bytes begin, and load_block counts blocks
 * from it. Both views and the anchor must therefore move together, or later blocks decode from the
 * wrong place.
 */
#include "tessary/src/positions/position_reader.h"

#include <algorithm>
#include <numeric>

#include "tessary/bitpacker/bp128.h"
#include "tessary/common/binary_serializable.h"
#include "tessary/src/positions/vint_block.h"

namespace tessary::positions {

namespace {

// A block of width b takes 128 * b / 8 = 16 * b bytes, so callers multiply this sum by 16. Widths
// 3 and 5 sum to 8, which puts the third block at byte 128.
std::uint64_t sum_widths(const OwnedBytes& widths, std::size_t count) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += widths[i];
  return total;
}

}  // namespace

IoResult<PositionReader> PositionReader::open(OwnedBytes positions_data) {
  ASSIGN_OR_RETURN(const std::uint64_t num_blocks, VInt::deserialize_u64(positions_data));
  // Each block has one width byte, so the count cannot exceed the bytes left; this must hold
  // before the split.
  if (num_blocks > positions_data.len()) {
    return quorvex::make_error(invalid_data("Positions: the block widths run past the end of the data"));
  }
  auto [widths, rest] = positions_data.split(static_cast<std::size_t>(num_blocks));
  std::uint64_t packed = 0;
  for (std::size_t i = 0; i < widths.len(); ++i) {
    if (widths[i] > 32) return quorvex::make_error(invalid_data("Positions: a block width is above 32"));
    packed += bp128::compressed_block_size(widths[i]);
  }
  if (packed > rest.len()) {
    return quorvex::make_error(invalid_data("Positions: the packed blocks run past the end of the data"));
  }
  // The last byte of a VInt has bit 7 set, so the tail is counted without decoding it: 2 blocks
  // and 3 such bytes make 259 values.
  std::uint64_t num_values = 128 * num_blocks;
  for (std::size_t i = static_cast<std::size_t>(packed); i < rest.len(); ++i) num_values += rest[i] >> 7;
  return PositionReader(std::move(widths), std::move(rest), num_values);
}

// The decoded block is left in place but disowned: the maximum offset makes the next read load a
// block again. The corrupted flag survives.
void PositionReader::reset() {
  bit_widths_ = original_bit_widths_;
  positions_ = original_positions_;
  anchor_offset_ = 0;
  block_offset_ = std::numeric_limits<std::int64_t>::max();
}

void PositionReader::advance_num_blocks(std::uint64_t num_blocks) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(num_blocks, bit_widths_.len()));
  const std::uint64_t bytes = 16 * sum_widths(bit_widths_, n);
  bit_widths_.advance(n);
  positions_.advance(static_cast<std::size_t>(bytes));  // in bounds: checked at open
  // With 3 widths left, advancing by 3 lands on the tail; advancing by 4 ends up here.
  if (n < num_blocks) {
    // Past the tail: there are no such values.
    corrupted_ = true;
    // Without this, load_block(0) would decode the tail as if its values belonged to the later
    // offset.
    positions_ = OwnedBytes();
  }
}

void PositionReader::load_block(std::uint64_t block_rel) {
  const std::size_t num_widths = bit_widths_.len();
  block_offset_ = static_cast<std::int64_t>(anchor_offset_ + 128 * block_rel);
  if (block_rel < num_widths) {
    const std::size_t i = static_cast<std::size_t>(block_rel);
    const std::uint64_t start = 16 * sum_widths(bit_widths_, i);
    bp128::unpack(positions_.data() + start, bit_widths_[i], block_.data());
    block_len_ = 128;
    return;
  }
  block_len_ = 0;
  // The block after the last width is the tail. Going beyond it, as after a tail of exactly 128
  // VInts, leaves a length of 0, which read_with turns into zeros.
  if (block_rel > num_widths) {
    corrupted_ = true;
    return;
  }
  const std::uint64_t start = 16 * sum_widths(bit_widths_, num_widths);
  const std::uint8_t* p = positions_.data() + start;
  const std::uint8_t* end = positions_.data() + positions_.len();
  // The length grows only after a whole VInt, so values before a cut one stay readable.
  while (block_len_ < 128 && p != end) {
    if (!postings_detail::decode_vint_u32(p, end, block_[block_len_])) {
      corrupted_ = true;
      break;
    }
    ++block_len_;
  }
}

template <typename Take>
void PositionReader::read_with(std::uint64_t offset, std::span<std::uint32_t> output, Take&& take) {
  // Most reads fall inside the decoded block (a document's few positions
  // follow the previous document's): taken without moving the anchor,
  // which stays paired with the widths it was advanced to.
  if (offset >= anchor_offset_ && block_offset_ != std::numeric_limits<std::int64_t>::max()) {
    const std::uint64_t block_start = static_cast<std::uint64_t>(block_offset_);
    if (offset >= block_start && offset - block_start + output.size() <= block_len_) {
      take(block_.data() + (offset - block_start), output.size(), output.data());
      return;
    }
  }
  // The views only move forward, so an earlier offset needs a restart.
  if (offset < anchor_offset_) reset();
  const std::int64_t diff = static_cast<std::int64_t>(offset) - block_offset_;
  if (diff < 0 || diff >= 128) {
    // From anchor 0, offset 300 drops 2 blocks, sets the anchor to 256 and starts at index 44 of
    // the block.
    advance_num_blocks((offset - anchor_offset_) / 128);
    anchor_offset_ = offset - offset % 128;
    load_block(0);
  } else {
    // The decoded block covers the offset but not the whole read. It is kept, and the anchor
    // catches up with it, since next_block below counts from the anchor.
    advance_num_blocks((static_cast<std::uint64_t>(block_offset_) - anchor_offset_) / 128);
    anchor_offset_ = static_cast<std::uint64_t>(block_offset_);
  }
  std::size_t in_block = static_cast<std::size_t>(offset - static_cast<std::uint64_t>(block_offset_));
  std::uint64_t next_block = 1;
  while (!output.empty()) {
    if (in_block >= block_len_) {
      // Only a full block can have a successor; a shorter one is the end of the sequence.
      if (block_len_ < 128) {
        // Values asked beyond the end of the sequence: read as zeros.
        corrupted_ = true;
        static constexpr std::array<std::uint32_t, 128> zeros{};
        while (!output.empty()) {
          const std::size_t n = std::min(output.size(), zeros.size());
          // Zeros go through take as well, so a running sum repeats its last value instead of
          // dropping to 0.
          take(zeros.data(), n, output.data());
          output = output.subspan(n);
        }
        return;
      }
      load_block(next_block++);
      in_block = 0;
      continue;
    }
    const std::size_t n = std::min(output.size(), block_len_ - in_block);
    take(block_.data() + in_block, n, output.data());
    output = output.subspan(n);
    in_block += n;
  }
}

void PositionReader::read(std::uint64_t offset, std::span<std::uint32_t> output) {
  read_with(offset, output, [](const std::uint32_t* values, std::size_t n, std::uint32_t* out) {
    std::copy_n(values, n, out);
  });
}

void PositionReader::read_summed(std::uint64_t offset, std::uint32_t base, std::span<std::uint32_t> output) {
  // Summed straight from the decoded block: one pass over the values
  // instead of a copy and a second pass over the copy.
  std::uint32_t sum = base;
  // The sum is captured by reference to carry over from one block to the next: base 10 with gaps
  // 3, 2, 4 gives 13, 15, 19.
  read_with(offset, output, [&sum](const std::uint32_t* values, std::size_t n, std::uint32_t* out) {
    for (std::size_t i = 0; i < n; ++i) {
      sum += values[i];
      out[i] = sum;
    }
  });
}

}  // namespace tessary::positions
