/*
 * Collects a term's values into blocks and holds the encoded bytes in memory until close_term,
 * because the block count and widths that precede them are known only then. The buffers are
 * emptied after each term and reused.
 */
#include "tessary/src/positions/position_serializer.h"

#include <algorithm>
#include <array>

#include "tessary/bitpacker/bp128.h"
#include "tessary/common/vint.h"

namespace tessary::positions {

PositionSerializer::PositionSerializer(composite::CompositeWrite::Writer& writer)
    : writer_(&writer), start_(writer.written_bytes()) {
  positions_buffer_.reserve(128000);
}

void PositionSerializer::write_positions_delta(std::span<const std::uint32_t> values) {
  while (!values.empty()) {
    // With 100 values waiting and 60 arriving, 28 complete the block and 32 start the next.
    const std::size_t take = std::min(values.size(), bp128::BLOCK_LEN - block_len_);
    std::copy_n(values.begin(), take, block_.begin() + static_cast<std::ptrdiff_t>(block_len_));
    block_len_ += take;
    values = values.subspan(take);
    if (block_len_ == bp128::BLOCK_LEN) flush_block();
  }
}

void PositionSerializer::flush_block() {
  if (block_len_ == bp128::BLOCK_LEN) {
    const std::uint8_t width = bp128::num_bits(block_.data());
    const std::size_t at = positions_buffer_.size();
    positions_buffer_.resize(at + bp128::compressed_block_size(width));
    bp128::pack(block_.data(), width, positions_buffer_.data() + at);
    bit_widths_.push_back(width);
  } else {
    // Reached only from close_term, with fewer than 128 values or none. No width is recorded, so
    // the block count covers packed blocks alone.
    append_vint_u32s(std::span<const std::uint32_t>(block_.data(), block_len_), positions_buffer_);
  }
  block_len_ = 0;
}

IoResult<void> PositionSerializer::close_term() {
  // Must come first, as it can still add the tail's bytes.
  flush_block();
  // A member, so that the segment's terms share one allocation.
  std::vector<std::uint8_t>& head = head_;
  head.clear();
  vint_serialize_into_vec(bit_widths_.size(), head);
  head.insert(head.end(), bit_widths_.begin(), bit_widths_.end());
  TRY(writer_->write_all(head));
  TRY(writer_->write_all(positions_buffer_));
  bit_widths_.clear();
  positions_buffer_.clear();
  return {};
}

IoResult<void> PositionSerializer::close() { return writer_->flush(); }

}  // namespace tessary::positions
