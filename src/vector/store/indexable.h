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

// Whether every value is zero, of either sign.
[[nodiscard]] inline bool is_all_zero(std::span<const float> vector) {
  std::uint32_t bits = 0;
  for (const float value : vector) bits |= std::bit_cast<std::uint32_t>(value) & 0x7FFFFFFFu;
  return bits == 0;
}

// Whether a live record's vector enters an index build. A record written
// by `set_sparse` alone holds zeros in place of the dense vector it does
// not have, and its write never put them into the graph; a build that took
// them would return such records to dense searches, and many equal zero
// nodes would trap the graph's walks away from the true neighbours. Such a
// record is told by what it holds: a sparse vector and an all-zero vector.
[[nodiscard]] inline bool enters_index_build(std::span<const float> vector, std::size_t dimensions,
                                             bool holds_sparse_vector) {
  return is_indexable(vector, dimensions) && !(holds_sparse_vector && is_all_zero(vector));
}

}  // namespace quorvex::store
