// MurmurHash2, 32-bit, of byte strings: the hash of the arena hash maps.
//
// Blocks of 4 bytes are read little-endian, so the value is the same on
// every host. Pure function; thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace tessary {

inline constexpr std::uint32_t ARENA_HASHMAP_SEED = 0xC13F64AFu;

[[nodiscard]] std::uint32_t murmurhash2(std::span<const std::uint8_t> key, std::uint32_t seed) noexcept;

}  // namespace tessary
