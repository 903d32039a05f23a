// The unsigned LEB128 varints used inside sorted-string-table blocks
// (layout: docs/format/sstable.md).
//
// Seven bits per byte, least significant group first, bit 7 set on every
// byte except the last; a u64 takes 1 to 10 bytes. This is the opposite
// convention from the engine's `VInt` (tessary/common/vint.h), which marks
// the last byte instead; the two must never be mixed.
//
// Thread safety: stateless functions over caller-owned buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tessary::sstable {

inline constexpr std::size_t VARINT_MAX_LEN = 10;

// Appends the encoding of `value` to `out`.
inline void write_varint(std::uint64_t value, std::vector<std::uint8_t>& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Decodes the varint at `bytes[pos]` and moves `pos` behind it. None when
// the varint runs past the end of `bytes`, is longer than 10 bytes or sets
// bits beyond 64; `pos` is then unspecified.
[[nodiscard]] inline std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  std::uint64_t result = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < VARINT_MAX_LEN; ++i) {
    if (pos >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[pos++];
    // The tenth byte may only carry the 64th bit.
    if (shift == 63 && b > 1) return std::nullopt;
    result |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return result;
    shift += 7;
  }
  return std::nullopt;
}

}  // namespace tessary::sstable
