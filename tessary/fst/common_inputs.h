// The common-input tables of the FST format (docs/format/fst.md).
//
// The 63 most frequent input bytes of term dictionaries get a one-based
// index that fits in the six low bits of a single-transition node's state
// byte, so such a node needs no separate input byte. Every other byte has
// index 0 and is stored in the node.
//
// Thread safety: constant tables and pure functions.
#pragma once

#include <array>
#include <cstdint>

namespace tessary::fst {

namespace detail {

inline constexpr char COMMON_PREFIX[] =
    "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHGWUV,YKJZXQ;)(~[]$!'*@";
inline constexpr std::size_t COMMON_PREFIX_LEN = sizeof(COMMON_PREFIX) - 1;

constexpr std::array<std::uint8_t, 256> make_common_input_bytes() {
  std::array<std::uint8_t, 256> bytes{};
  std::array<bool, 256> used{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < COMMON_PREFIX_LEN; ++i) {
    const auto b = static_cast<std::uint8_t>(COMMON_PREFIX[i]);
    bytes[n++] = b;
    used[b] = true;
  }
  for (unsigned b = 0; b < 256; ++b) {
    if (!used[b]) bytes[n++] = static_cast<std::uint8_t>(b);
  }
  return bytes;
}

constexpr std::array<std::uint8_t, 256> invert(const std::array<std::uint8_t, 256>& bytes) {
  std::array<std::uint8_t, 256> ranks{};
  for (unsigned r = 0; r < 256; ++r) ranks[bytes[r]] = static_cast<std::uint8_t>(r);
  return ranks;
}

}  // namespace detail

// Rank to byte; the first 84 entries are the frequency-ordered list, the rest
// the remaining bytes in ascending order.
inline constexpr std::array<std::uint8_t, 256> COMMON_INPUT_BYTES = detail::make_common_input_bytes();
// Byte to rank; the inverse permutation of COMMON_INPUT_BYTES.
inline constexpr std::array<std::uint8_t, 256> COMMON_INPUT_RANKS = detail::invert(COMMON_INPUT_BYTES);

// The index stored in a state byte for input `b`: rank + 1 when that is at
// most 63, else 0 (the byte is then stored explicitly).
constexpr std::uint8_t common_idx(std::uint8_t b) {
  const unsigned idx = (static_cast<unsigned>(COMMON_INPUT_RANKS[b]) + 1U) % 256U;
  return idx <= 63U ? static_cast<std::uint8_t>(idx) : std::uint8_t{0};
}

// The byte of a non-zero common index (1..63).
constexpr std::uint8_t common_input(std::uint8_t idx) { return COMMON_INPUT_BYTES[idx - 1U]; }

}  // namespace tessary::fst
