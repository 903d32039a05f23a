// Which record vectors the vector index accepts.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvex::store {

// A vector of the store's length with only finite values. Writes refuse
// anything else, but a damaged or older file can still hand one back; such
// a record stays readable and is left out of every index build.
[[nodiscard]] inline bool is_indexable(std::span<const float> vector, std::size_t dimensions) {
  if (dimensions == 0 || vector.size() != dimensions) return false;
  // A value is NaN or infinite exactly when all its exponent bits are set.
  // One pass without an early exit is a vector loop: an open checks every
  // record this way, and the branchy loop was a tenth of it.
  constexpr std::uint32_t EXPONENT = 0x7F800000u;
  std::uint32_t widest = 0;
  for (const float value : vector) widest = std::max(widest, std::bit_cast<std::uint32_t>(value) & EXPONENT);
  return widest != EXPONENT;
}

}  // namespace quorvex::store
