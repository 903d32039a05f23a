// Fixed eight-byte little-endian numbers inside the document encodings.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessary::document {

// Appends `value` as eight little-endian bytes.
inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads eight little-endian bytes. Precondition: `bytes.size() >= 8`.
inline std::uint64_t load_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 8; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace tessary::document
