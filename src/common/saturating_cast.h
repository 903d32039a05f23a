// The one float-to-integer conversion of the system.
//
// A plain cast of a float that is out of the target's range (or NaN) is
// undefined behaviour in C++. `saturating_cast` is defined for every input:
// the value is truncated toward zero, values beyond the target's range clamp
// to its minimum or maximum (infinities included), and NaN becomes 0.
// Pure; callable from any thread.
#pragma once

#include <concepts>
#include <limits>

namespace quorvex {

namespace detail {

// 2^n in the float type; exact for every integer width up to 64 bits.
template <std::floating_point F>
constexpr F power_of_two(int n) {
  F value = 1;
  for (int i = 0; i < n; ++i) value *= 2;
  return value;
}

}  // namespace detail

template <std::integral Int, std::floating_point F>
[[nodiscard]] constexpr Int saturating_cast(F value) {
  using Limits = std::numeric_limits<Int>;
  if (value != value) return 0;  // NaN
  // One past the largest value: 2^digits is exact in F even where
  // Limits::max() is not, so the comparison below is exact.
  constexpr F upper = detail::power_of_two<F>(Limits::digits);
  constexpr F lower = Limits::is_signed ? -upper : F(0);
  if (value >= upper) return Limits::max();
  if (value <= lower) return Limits::min();
  // Now lower < value < upper, so the truncated value is in range.
  return static_cast<Int>(value);
}

}  // namespace quorvex
