/*
 * Pins the exact text made for strings, options, lists and floats. Strings come out quoted and
 * escaped, lists in brackets, and finite floats in plain decimal with no exponent. The fixed
 * tables hold the edge cases, and a random test then reads float texts back to check that no bit
 * was lost.
 */
#include "src/common/debug_format.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorvex {
namespace {

TEST(DebugFormat, QuotedStrings) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"l1\nl2\r\tx", R"("l1\nl2\r\tx")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
      {"del\x7f", R"("del\u{7f}")"},
      {"c1 \xC2\x80 \xC2\x9F", R"("c1 \u{80} \u{9f}")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
      {"bad\xFF\xC3", R"("bad\xff\xc3")"},
      {"path/to/file.idx", R"("path/to/file.idx")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(debug_str(c.input), c.expected);
    std::string appended = "x=";
    append_debug_str(appended, c.input);
    EXPECT_EQ(appended, "x=" + c.expected);
  }
}

TEST(DebugFormat, OptionalStrings) {
  EXPECT_EQ(debug_option_str(std::nullopt), "None");
  EXPECT_EQ(debug_option_str(std::string("msg")), R"(Some("msg"))");
  EXPECT_EQ(debug_option_str(std::string("a\"b")), R"(Some("a\"b"))");
}

TEST(DebugFormat, Lists) {
  // Byte elements print as numbers, not characters: 'V' gives 86.
  const std::array<std::uint8_t, 8> magic = {'V', 'K', 'S', 'E', 'G', 0, 0, 0};
  EXPECT_EQ(debug_list(magic), "[86, 75, 83, 69, 71, 0, 0, 0]");
  EXPECT_EQ(debug_list(std::vector<std::uint8_t>{}), "[]");
  EXPECT_EQ(debug_list(std::vector<std::int8_t>{-128, 127}), "[-128, 127]");
  EXPECT_EQ(debug_list(std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}),
            "[18446744073709551615]");
  const std::vector<std::uint32_t> ids = {3, 1};
  EXPECT_EQ(debug_list(std::span<const std::uint32_t>(ids)), "[3, 1]");
}

TEST(DebugFormat, Floats) {
  struct Case {
    float value;
    const char* expected;
  };
  // The digits are the fewest that read back to the same float, with zeros filling the places an
  // exponent would cover: the largest float is 34028235 and then zeros. A zero keeps its sign, a
  // NaN does not.
  const std::vector<Case> f32_cases = {
      {2.0f, "2"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.5f, "1.5"},
      {0.1f, "0.1"},
      {-0.3f, "-0.3"},
      {1.0f / 3.0f, "0.33333334"},
      {0.36067376f, "0.36067376"},
      {1e-7f, "0.0000001"},
      {1e20f, "100000000000000000000"},
      {16777216.0f, "16777216"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(),
       "0.000000000000000000000000000000000000000000001"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : f32_cases) EXPECT_EQ(format_f32(c.value), c.expected) << c.expected;

  EXPECT_EQ(format_f64(2.0), "2");
  EXPECT_EQ(format_f64(0.1), "0.1");
  EXPECT_EQ(format_f64(1e-5), "0.00001");
  EXPECT_EQ(format_f64(1e21), "1000000000000000000000");
  EXPECT_EQ(format_f64(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(format_f64(std::numeric_limits<double>::quiet_NaN()), "NaN");
  // The longest outputs fit and read back exactly.
  for (double v : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::min()}) {
    const std::string text = format_f64(v);
    EXPECT_EQ(text.find('e'), std::string::npos);
    double back = 0;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), back).ec, std::errc()) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
  }
}

// Any finite value reads back to the same bits, with no exponent.
TEST(DebugFormat, FloatTextsRoundTrip) {
  // A fixed seed gives the same patterns on every run, so a failure can be repeated.
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    // Drawing bits rather than values spreads the samples over all exponents, denormals included.
    const float v = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    // The text NaN drops sign and payload, so its bits could not come back.
    if (!std::isfinite(v)) continue;
    const std::string text = format_f32(v);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    float back = 0;
    ASSERT_EQ(std::from_chars(text.data(), text.data() + text.size(), back).ec, std::errc()) << text;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(v)) << text;
  }
}

}  // namespace
}  // namespace quorvex
