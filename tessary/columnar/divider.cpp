#include "tessary/columnar/divider.h"

#include <bit>

#include "src/common/invariant.h"

namespace tessary::columnar {

DividerU64::DividerU64(std::uint64_t divisor) : divisor_(divisor) {
  quorvex::check_invariant(divisor != 0, "attempt to divide by zero");
  if (std::has_single_bit(divisor)) {
    shift_ = static_cast<unsigned>(std::countr_zero(divisor));
    return;
  }
  // d is not a power of two, so it does not divide 2^128:
  // ceil(2^128 / d) = floor((2^128 - 1) / d) + 1, which fits in 128 bits.
  using u128 = unsigned __int128;
  const u128 multiplier = ~u128{0} / divisor + 1;
  multiplier_hi_ = static_cast<std::uint64_t>(multiplier >> 64);
  multiplier_lo_ = static_cast<std::uint64_t>(multiplier);
}

std::uint64_t compute_gcd(std::uint64_t a, std::uint64_t b) noexcept {
  while (b != 0) {
    const std::uint64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

}  // namespace tessary::columnar
