// Internal: a correctly rounded f32 fused multiply-add evaluated in doubles,
// for variants that must give fused results on processors without FMA.
//
// a·b is exact in a double (24 + 24 < 53 bits). The sum p + c is rounded to
// odd: rounded to the nearest double, then, when that rounding was inexact
// (the TwoSum error e is not 0) and the result has an even last bit, moved
// one step towards the exact value. A value rounded to odd with at least two
// more bits than f32 rounds to the same f32 as the exact sum, so the final
// conversion gives fma's bits.
//
// Internal linkage for the same reason as block_kernel.h; for that reason
// too it calls compiler builtins rather than inline library functions, which
// an unoptimised build could emit out of line with another variant's
// instructions.
#pragma once

#include <cstdint>

namespace quorvex::distance {
namespace {

inline float fma_via_double(float a, float b, float c) {
  const double p = static_cast<double>(a) * static_cast<double>(b);
  const double dc = c;
  double s = p + dc;
  if (!__builtin_isfinite(s)) return static_cast<float>(s);
  const double bb = s - p;
  const double e = (p - (s - bb)) + (dc - bb);
  if (e != 0.0) {
    std::uint64_t bits = __builtin_bit_cast(std::uint64_t, s);
    if ((bits & 1) == 0) {
      bits += ((__builtin_signbit(e) != 0) == (__builtin_signbit(s) != 0)) ? std::uint64_t{1} : ~std::uint64_t{0};
      s = __builtin_bit_cast(double, bits);
    }
  }
  return static_cast<float>(s);
}

}  // namespace
}  // namespace quorvex::distance
