// The CRC-32 of zlib (reflected polynomial 0xEDB88320) by carry-less
// multiplication, sixteen times the table walk's speed on the large checked
// regions of the storage file. Compiled with its own instruction-set flags:
// call it only where `crc32_clmul_supported()` is true.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex::vask {

// Whether this processor has the instructions `crc32_clmul_fold` uses.
[[nodiscard]] bool crc32_clmul_supported();

// Folds `length` bytes (at least 64, a multiple of 16) into `state`, the
// inverted running CRC (~crc), and returns the new inverted state.
[[nodiscard]] std::uint32_t crc32_clmul_fold(std::uint32_t state, const std::uint8_t* bytes, std::size_t length);

}  // namespace quorvex::vask
