// A straight line through a run of u64 values, for the line-fitting codecs.
//
// `slope` is a signed fixed-point number with 32 fractional bits, held as
// 64-bit two's complement; eval(x) = intercept + ((slope * x mod 2^64), read
// as signed and shifted right arithmetically by 32), modulo 2^64. All of it
// is computed on unsigned integers, so wrap-around is defined; writer and
// reader compute the same residuals whatever the values.
//
// `train` puts the line through the first and last value (slope 0 when they
// are 2^32 or more apart) and lowers it until no value lies below it, so
// every residual value - eval(k) is a small non-negative number.
//
// Thread safety: plain values and pure functions. Errors: none (the binary
// form's reading returns the VInt decoder's errors).
#pragma once

#include <cstdint>
#include <span>

#include "tessary/common/binary_serializable.h"

namespace tessary::columnar {

// The slope between `first` and `last`, `num_steps` (>= 1) rows apart:
// |last - first| * 2^32 / num_steps rounded down, bitwise complemented for a
// falling line; 0 when |last - first| >= 2^32.
[[nodiscard]] std::uint64_t compute_slope(std::uint64_t first, std::uint64_t last, std::uint64_t num_steps) noexcept;

struct Line {
  std::uint64_t slope = 0;
  std::uint64_t intercept = 0;

  [[nodiscard]] std::uint64_t eval(std::uint32_t x) const noexcept {
    const std::uint64_t product = slope * x;
    // Arithmetic shift right by 32, on unsigned bits: the sign bit fills the
    // top 32 bits.
    const std::uint64_t sign_fill = (std::uint64_t{0} - (product >> 63)) << 32;
    return intercept + ((product >> 32) | sign_fill);
  }

  // The line of `values` (at least one; a single value gives slope 0 and
  // intercept 0). Of the candidate intercepts the one that leaves no value
  // below the line wins, the earliest on a tie.
  [[nodiscard]] static Line train(std::span<const std::uint64_t> values) noexcept;

  // `train`, also giving the largest residual of `values` above the line
  // (every residual is the candidate's key minus the smallest key, so the
  // largest is the largest key minus the smallest).
  [[nodiscard]] static Line train(std::span<const std::uint64_t> values, std::uint64_t& max_residual) noexcept;

  // VInt slope, then VInt intercept.
  [[nodiscard]] IoResult<void> serialize(Write& writer) const;
  void serialize_into_vec(std::vector<std::uint8_t>& out) const;
  [[nodiscard]] static IoResult<Line> deserialize(std::span<const std::uint8_t>& reader);
  [[nodiscard]] std::uint64_t num_bytes() const noexcept;

  friend bool operator==(const Line&, const Line&) = default;
};

}  // namespace tessary::columnar
