/*
 * Pins how floating-point values become integers: NaN gives 0, values outside the target's range
 * give its nearest end, and the rest lose their fraction toward zero. Tables of input and expected
 * result go through one shared helper, which tries each input as a double and again as a float
 * when the narrowing loses nothing.
 */
#include "src/common/saturating_cast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace quorvex {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class Int>
struct Case {
  double input;
  Int expected;
};

// Each case is run from double and, where the input is exact in float, from
// float too.
template <class Int>
void check(const std::vector<Case<Int>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(saturating_cast<Int>(c.input), c.expected);
    // An inexact narrowing would test another number: 9223372036854774784.0 becomes 2^63 in float
    // and saturates, though the table expects it unchanged. NaN differs from itself, so it needs
    // the second condition to get its float run.
    const auto as_float = static_cast<float>(c.input);
    if (static_cast<double>(as_float) == c.input || c.input != c.input) {
      EXPECT_EQ(saturating_cast<Int>(as_float), c.expected);
    }
  }
}

TEST(SaturatingCast, UnsignedByte) {
  check<std::uint8_t>({{kNaN, 0},
                       {-kNaN, 0},
                       {0.0, 0},
                       {-0.0, 0},
                       {0.99, 0},
                       {-0.99, 0},
                       {-1.0, 0},
                       {-kInf, 0},
                       {127.5, 127},
                       {254.9999, 254},
                       {255.0, 255},
                       {255.5, 255},
                       {256.0, 255},
                       {1e30, 255},
                       {kInf, 255}});
}

TEST(SaturatingCast, SignedWidths) {
  check<std::int8_t>({{-128.0, -128}, {-128.9, -128}, {-129.0, -128}, {127.9, 127},
                      {128.0, 127}, {-2.7, -2}, {2.7, 2}, {kNaN, 0}});
  check<std::int32_t>({{2147483647.0, 2147483647},
                       {2147483647.5, 2147483647},
                       {2147483648.0, 2147483647},
                       {-2147483648.0, std::numeric_limits<std::int32_t>::min()},
                       {-2147483649.0, std::numeric_limits<std::int32_t>::min()},
                       {-kInf, std::numeric_limits<std::int32_t>::min()},
                       {kNaN, 0}});
  // The int64 maximum, 2^63 − 1, has no exact double; the nearest is 2^63, already out of range.
  // So 2^63 must saturate.
  check<std::int64_t>({{9223372036854775808.0, std::numeric_limits<std::int64_t>::max()},
                       {9223372036854774784.0, 9223372036854774784LL},  // largest double below
                       {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
                       {-1e300, std::numeric_limits<std::int64_t>::min()},
                       {kNaN, 0}});
}

TEST(SaturatingCast, UnsignedWide) {
  check<std::uint32_t>({{4294967295.0, 4294967295u}, {4294967296.0, 4294967295u},
                        {-5.0, 0}, {3.999, 3}});
  // 18446744073709549568 is 2^64 − 2048, the largest double below 2^64, and must pass unchanged.
  check<std::uint64_t>({{18446744073709551616.0, std::numeric_limits<std::uint64_t>::max()},
                        {18446744073709549568.0, 18446744073709549568ull},
                        {kInf, std::numeric_limits<std::uint64_t>::max()},
                        {kNaN, 0}});
  // Float just below 2^32 and 2^64 stays exact.
  EXPECT_EQ(saturating_cast<std::uint32_t>(4294967040.0f), 4294967040u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(18446742974197923840.0f), 18446742974197923840ull);
  // Evaluated at compile time, where an out-of-range float-to-integer conversion is an error, so
  // the range has to be checked before converting.
  static_assert(saturating_cast<std::uint8_t>(300.0f) == 255);
}

}  // namespace
}  // namespace quorvex
