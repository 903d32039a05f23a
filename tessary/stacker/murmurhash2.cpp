/*
 * Hashes a byte string in 4-byte blocks, then folds in the last 1 to 3 bytes and a final mix.
 */
#include "tessary/stacker/murmurhash2.h"

namespace tessary {

std::uint32_t murmurhash2(std::span<const std::uint8_t> key, std::uint32_t seed) noexcept {
  constexpr std::uint32_t m = 0x5bd1e995u;
  constexpr int r = 24;
  const std::uint8_t* p = key.data();
  std::size_t len = key.size();
  // The length enters as a 32-bit value, as in the reference algorithm.
  std::uint32_t h = seed ^ static_cast<std::uint32_t>(len);
  while (len >= 4) {
    std::uint32_t k = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                      (std::uint32_t{p[3]} << 24);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    len -= 4;
  }
  // The cases fall through on purpose: a 6-byte key leaves two bytes, so case 2 mixes p[1], then
  // case 1 mixes p[0] and multiplies once for the whole tail.
  switch (len) {
    case 3:
      h ^= std::uint32_t{p[2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= std::uint32_t{p[1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= std::uint32_t{p[0]};
      h *= m;
      break;
    default:
      break;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

}  // namespace tessary
