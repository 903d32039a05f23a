/*
 * Turns random 64-bit words into normal values by rejection. Each attempt picks a layer and a
 * position in it, and accepts at once, tests against the curve or samples the tail. Rejected
 * attempts use up further words, so the generator advances by a varying amount per value.
 */
#include "src/vector/muvera/ziggurat.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace quorvex::muvera {

namespace {

constexpr double R = 3.654152885361008796;
constexpr double V = 0.00492867323399;

double pdf(double x) { return std::exp(-x * x / 2.0); }

ZigguratTables build_tables() {
  ZigguratTables t;
  // The base strip has area V including the tail, so its width, about 3.91, exceeds R.
  t.x[0] = V / pdf(R);
  t.x[1] = R;
  for (int i = 1; i <= 254; ++i) {
    t.x[i + 1] = std::sqrt(-2.0 * std::log(V / t.x[i] + pdf(t.x[i])));
  }
  // Set directly, because rounding could push the logarithm's argument past 1 and make the root
  // NaN.
  t.x[256] = 0.0;
  for (int i = 0; i < 256; ++i) t.f[i] = pdf(t.x[i]);
  t.f[256] = 1.0;
  return t;
}

// A double in [2, 4) from the top 52 bits of `bits`, shifted to [-1, 1).
double symmetric_unit(std::uint64_t bits) {
  return std::bit_cast<double>((bits >> 12) | 0x4000000000000000ULL) - 3.0;
}

// A double in the open interval (0, 1).
double open_unit(std::uint64_t bits) {
  // Zero bits give 2^-53, so the logarithms in draw never receive 0.
  return std::bit_cast<double>((bits >> 12) | 0x3FF0000000000000ULL) -
         (1.0 - std::ldexp(1.0, -53));
}

double draw(ChaChaRng& rng) {
  const ZigguratTables& t = ziggurat_tables();
  for (;;) {
    const std::uint64_t bits = rng.next_u64();
    const auto i = static_cast<std::size_t>(bits & 0xFF);
    // The shift drops the low 12 bits, so position and layer index share none.
    const double u = symmetric_unit(bits);
    const double x = u * t.x[i];
    if (std::fabs(x) < t.x[i + 1]) return x;
    if (i == 0) {
      double x1 = 0.0;
      double y = 0.0;
      do {
        x1 = std::log(open_unit(rng.next_u64())) / R;
        y = std::log(open_unit(rng.next_u64()));
      } while (!(-2.0 * y >= x1 * x1));
      // x1 is negative, so the magnitude exceeds R; u supplies the sign.
      return u >= 0.0 ? R - x1 : x1 - R;
    }
    const double w = static_cast<double>(rng.next_u64() >> 11) * std::ldexp(1.0, -53);
    if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * w < pdf(x)) return x;
  }
}

}  // namespace

const ZigguratTables& ziggurat_tables() {
  // Never destroyed: a thread that outlives `exit` may still encode.
  static const ZigguratTables* const TABLES = new ZigguratTables(build_tables());
  return *TABLES;
}

float standard_normal(ChaChaRng& rng) { return static_cast<float>(draw(rng)); }

}  // namespace quorvex::muvera
