/*
 * Checks which spellings parse_f64 accepts, and with what value, against those it refuses. The
 * whole text must be a number, so surrounding spaces or leftover characters refuse it.
 */
#include "tessary/common/parse_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessary {
namespace {

TEST(ParseF64, AcceptedAndRefusedSpellings) {
  const double inf = std::numeric_limits<double>::infinity();
  // Out-of-range magnitudes are accepted: 1e400 gives infinity and 1e-400 gives zero. Zero digits
  // stay zero however large the exponent.
  const std::pair<const char*, double> accepted[] = {
      {"5", 5.0},      {"+5", 5.0},        {"-5", -5.0},     {"5.", 5.0},      {".5", 0.5},
      {"1e3", 1000.0}, {"1E+3", 1000.0},   {"-2.5e-3", -0.0025}, {"inf", inf}, {"-Infinity", -inf},
      {"INF", inf},    {"1e400", inf},     {"-1e400", -inf}, {"1e-400", 0.0},  {"0.000e999999999999", 0.0},
      {"00012", 12.0}, {"1.7976931348623157e308", 1.7976931348623157e308}};
  for (const auto& [text, value] : accepted) {
    const auto parsed = parse_f64(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
  // Equality cannot check these: -0.0 equals 0.0, and NaN differs from itself.
  EXPECT_TRUE(std::signbit(*parse_f64("-0")));
  EXPECT_TRUE(std::isnan(*parse_f64("NaN")));
  EXPECT_TRUE(std::isnan(*parse_f64("nan")));
  for (const char* text : {"", "+", "-", ".", "e3", "1e", "1e+", " 1", "1 ", "0x10", "0x1p3", "nan(1)", "+-1",
                           "1.2.3", "infinite", "1_000", "1,5"}) {
    EXPECT_FALSE(parse_f64(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace tessary
