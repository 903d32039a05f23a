// Which record vectors the vector index accepts.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

namespace quorvex::store {

// A vector of the store's length with only finite values. Writes refuse
// anything else, but a damaged or older file can still hand one back; such
// a record stays readable and is left out of every index build.
[[nodiscard]] inline bool is_indexable(std::span<const float> vector, std::size_t dimensions) {
  if (dimensions == 0 || vector.size() != dimensions) return false;
  for (const float value : vector) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

}  // namespace quorvex::store
