// Exact division of u64 values by a divisor fixed in advance.
//
// The gcd of a column divides every value written or tested, so the
// division is prepared once: a power of two becomes a shift, any other
// divisor d a 128-bit multiplier c = ceil(2^128 / d), with
// floor(n / d) = floor(c * n / 2^128) for every u64 n (the multiplier has
// 128 fractional bits, at least 64 + log2(d), which makes the truncated
// product exact). The product's high half takes two 64 x 64 -> 128-bit
// multiplications.
//
// Thread safety: an immutable value. Errors: a divisor of 0 is a caller bug
// and throws `quorvex::InvariantViolation`.
#pragma once

#include <cstdint>

namespace tessary::columnar {

class DividerU64 {
 public:
  explicit DividerU64(std::uint64_t divisor);

  [[nodiscard]] std::uint64_t divide(std::uint64_t n) const noexcept {
    if (multiplier_hi_ == 0 && multiplier_lo_ == 0) return n >> shift_;
    using u128 = unsigned __int128;
    const u128 low = (static_cast<u128>(multiplier_lo_) * n) >> 64;
    const u128 high = static_cast<u128>(multiplier_hi_) * n + low;
    return static_cast<std::uint64_t>(high >> 64);
  }

  [[nodiscard]] std::uint64_t divisor() const noexcept { return divisor_; }

 private:
  std::uint64_t divisor_;
  // 0 and 0 for a power of two, which divides by `shift_` instead.
  std::uint64_t multiplier_hi_ = 0;
  std::uint64_t multiplier_lo_ = 0;
  unsigned shift_ = 0;
};

// The greatest common divisor by Euclid's algorithm; gcd(a, 0) = a.
[[nodiscard]] std::uint64_t compute_gcd(std::uint64_t a, std::uint64_t b) noexcept;

}  // namespace tessary::columnar
