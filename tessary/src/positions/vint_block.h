// The u32 VInts of the tails of postings and positions blocks, decoded
// without reading past the bytes (internal to the postings readers).
#pragma once

#include <cstdint>

namespace tessary::postings_detail {

// Decodes one u32-form VInt (the byte with bit 7 set ends it, at most 5
// bytes, bits beyond 32 dropped) from [p, end) and advances p past it.
// Returns false, leaving p unchanged, when no end byte is found within 5
// bytes or before `end`.
inline bool decode_vint_u32(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t& out) noexcept {
  std::uint64_t value = 0;
  const std::uint8_t* q = p;
  for (unsigned shift = 0; shift < 35; shift += 7) {
    if (q == end) return false;
    const std::uint8_t byte = *q++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (byte & 0x80) {
      out = static_cast<std::uint32_t>(value);
      p = q;
      return true;
    }
  }
  return false;
}

}  // namespace tessary::postings_detail
