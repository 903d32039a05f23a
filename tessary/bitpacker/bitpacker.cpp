// Byte layout: docs/format/tessary_bitpacked.md.
#include "tessary/bitpacker/bitpacker.h"

#include <bit>

#include "src/common/invariant.h"

namespace tessary {
namespace {

void store_le64(std::uint64_t value, std::uint8_t* out) noexcept {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::uint8_t compute_num_bits(std::uint64_t max_value) noexcept {
  const int bits = std::bit_width(max_value);
  return bits > 56 ? 64 : static_cast<std::uint8_t>(bits);
}

bool BitPacker::push(std::uint64_t value, std::uint8_t num_bits) {
  // A wider value would leave more than 63 bits pending and break the next
  // shift.
  quorvex::check_invariant(num_bits <= 64, "BitPacker width above 64 bits");
  const std::uint32_t p = mini_buffer_written_;
  if (p + num_bits > 64) {
    // p >= 1 here, so neither shift reaches the full width.
    mini_buffer_ |= value << p;
    store_le64(mini_buffer_, word_);
    mini_buffer_ = value >> (64 - p);
    mini_buffer_written_ = p + num_bits - 64;
    return true;
  }
  if (num_bits == 0) return false;
  mini_buffer_ |= value << p;
  mini_buffer_written_ = p + num_bits;
  if (mini_buffer_written_ == 64) {
    store_le64(mini_buffer_, word_);
    mini_buffer_ = 0;
    mini_buffer_written_ = 0;
    return true;
  }
  return false;
}

std::size_t BitPacker::take_pending() noexcept {
  const std::size_t n = (mini_buffer_written_ + 7) / 8;
  store_le64(mini_buffer_, word_);
  mini_buffer_ = 0;
  mini_buffer_written_ = 0;
  return n;
}

}  // namespace tessary
