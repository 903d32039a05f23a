// Little-endian packed integers of 1 to 8 bytes, as stored inside FST nodes.
//
// Internal to the FST library. The readers take positions that the caller
// has already checked against the data.
#pragma once

#include <cstddef>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tessary::fst::detail {

// Minimal width of `v`: 1 for v < 2^8, 2 for v < 2^16, ..., 8 otherwise (0
// takes 1 byte).
constexpr std::uint8_t pack_size(std::uint64_t v) {
  std::uint8_t n = 1;
  while (n < 8 && (v >> (8U * n)) != 0) ++n;
  return n;
}

// Appends the `width` low bytes of `v`, least significant first.
inline void pack_uint(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8U * i)) & 0xFFU));
}

// Reads `width` (0..8) bytes starting at `pos`. Precondition: pos + width <=
// data.size().
inline std::uint64_t unpack_uint(std::span<const std::uint8_t> data, std::size_t pos, unsigned width) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(data[pos + i]) << (8U * i);
  return v;
}

// Reads `width` (0..8) bytes at `p`. Precondition: the 8 bytes from `p`
// are readable. Inside an FST every node byte is followed by at least the
// 16-byte footer, so this holds for every position a decoded node reads.
inline std::uint64_t unpack_uint_in_node(const std::uint8_t* p, unsigned width) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return width >= 8 ? v : v & ((std::uint64_t{1} << (8U * width)) - 1U);
  } else {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8U * i);
    return v;
  }
}

inline std::uint64_t read_u64_le(std::span<const std::uint8_t> data, std::size_t pos) {
  return unpack_uint(data, pos, 8);
}

}  // namespace tessary::fst::detail
