/*
 * Encodes and decodes integers as 7-bit groups, with the high bit set on the last byte. The
 * writers use the same loop and differ in where the bytes go. The readers first locate the last
 * byte through vint_len and then combine that many groups, so a malformed number fails before any
 * input is consumed.
 */
#include "tessary/common/vint.h"

#include "src/common/invariant.h"

namespace tessary {

std::size_t vint_serialize_into(std::uint64_t value,
                                std::array<std::uint8_t, VINT_MAX_LEN_U64>& buffer) noexcept {
  std::size_t n = 0;
  // 128 emits 0x00 and leaves 1, which ends the loop and goes out as 0x81.
  while (value >= 0x80) {
    buffer[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  }
  buffer[n++] = static_cast<std::uint8_t>(value | 0x80);
  return n;
}

void vint_serialize_into_vec(std::uint64_t value, std::vector<std::uint8_t>& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value & 0x7F));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value | 0x80));
}

std::size_t vint_encoded_len(std::uint64_t value) noexcept {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::span<const std::uint8_t> serialize_vint_u32(std::uint32_t value,
                                                 std::array<std::uint8_t, 8>& buffer) noexcept {
  std::size_t n = 0;
  while (value >= 0x80) {
    buffer[n++] = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
  }
  buffer[n++] = static_cast<std::uint8_t>(value | 0x80);
  return {buffer.data(), n};
}

void append_vint_u32s(std::span<const std::uint32_t> values, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  // Makes room for the worst case of five bytes per value, so the raw pointer cannot overrun; the
  // last resize trims the excess. Three values below 128 grow the vector by 15 bytes and keep 3.
  out.resize(start + values.size() * VINT_MAX_LEN_U32);
  std::uint8_t* at = out.data() + start;
  for (std::uint32_t v : values) {
    while (v >= 0x80) {
      *at++ = static_cast<std::uint8_t>(v & 0x7F);
      v >>= 7;
    }
    *at++ = static_cast<std::uint8_t>(v | 0x80);
  }
  out.resize(static_cast<std::size_t>(at - out.data()));
}

std::size_t vint_len(std::span<const std::uint8_t> bytes) {
  // Taking the smaller bound keeps the scan inside a short span; an empty one goes straight to the
  // failure.
  const std::size_t limit = bytes.size() < VINT_MAX_LEN_U32 ? bytes.size() : VINT_MAX_LEN_U32;
  for (std::size_t i = 0; i < limit; ++i) {
    if (bytes[i] & 0x80) return i + 1;
  }
  quorvex::fail_invariant("Corrupted data. Invalid VInt 32");
}

std::pair<std::uint32_t, std::size_t> read_u32_vint_no_advance(std::span<const std::uint8_t> bytes) {
  const std::size_t len = vint_len(bytes);
  // Five groups reach bit 35: accumulate in 64 bits and drop the excess, so
  // no shift ever exceeds the accumulator's width.
  std::uint64_t value = 0;
  // For 0x2C 0x82 this gives 44 | (2 << 7) = 300.
  for (std::size_t i = 0; i < len; ++i) value |= std::uint64_t{bytes[i] & 0x7Fu} << (7 * i);
  return {static_cast<std::uint32_t>(value), len};
}

std::uint32_t read_u32_vint(std::span<const std::uint8_t>& bytes) {
  const auto [value, len] = read_u32_vint_no_advance(bytes);
  // Reached only after a successful decode, so a throw leaves the caller's span where it was.
  bytes = bytes.subspan(len);
  return value;
}

}  // namespace tessary
