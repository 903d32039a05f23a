/*
 * Pins the fixed-point arithmetic behind the line codecs: slopes with 32 fractional bits,
 * evaluation, fitting and the binary form. Everything is computed on 64-bit unsigned integers
 * modulo 2^64, so a falling slope or a negative intercept shows up as a number close to MAX. A fit
 * takes its slope from the first and last value and then sets the intercept so that the smallest
 * residual is zero.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "tessary/columnar/line.h"

namespace tessary::columnar {
namespace {

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t TWO_32 = 1ull << 32;

TEST(ComputeSlope, Table) {
  const struct {
    std::uint64_t first, last, steps, slope;
  } cases[] = {
      {0, 10, 1, 10 * TWO_32},
      {10, 30, 2, 10 * TWO_32},
      {0, 1, 3, TWO_32 / 3},
      {2, 1, 2, MAX - (1ull << 31)},  // falling: the complement
      {5, 5, 4, 0},
      {0, TWO_32 - 1, 1, (TWO_32 - 1) << 32},
      {0, TWO_32, 1, 0},  // a spread of 2^32 or more: flat
      {TWO_32, 0, 1, 0},
      {0, MAX, 1, MAX - TWO_32},   // falls by one across the wrap
      {MAX, 0, 1, TWO_32},         // rises by one across the wrap
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_slope(c.first, c.last, c.steps), c.slope) << c.first << " " << c.last << " " << c.steps;
  }
}

TEST(Line, EvalShiftsTheSignedProductArithmetically) {
  const Line falling{MAX - (1ull << 31), 1};  // -0.5 - 2^-32
  EXPECT_EQ(falling.eval(0), 1u);
  EXPECT_EQ(falling.eval(1), 0u);
  EXPECT_EQ(falling.eval(2), MAX);  // 1 - 2
  const Line rising{10 * TWO_32, 10};
  EXPECT_EQ(rising.eval(2), 30u);
  EXPECT_EQ(rising.eval(1000), 10'010u);
  // The product wraps modulo 2^64 and then reads as negative.
  EXPECT_EQ(rising.eval(0xFFFFFFFF), 0u);
}

// The subtraction is unsigned, so a value below the line would give a huge number instead of a
// negative one.
std::vector<std::uint64_t> residuals(const Line& line, const std::vector<std::uint64_t>& values) {
  std::vector<std::uint64_t> out;
  for (std::uint32_t k = 0; k < values.size(); ++k) out.push_back(values[k] - line.eval(k));
  return out;
}

// In the dip case the slope from 10 to 30 over two steps is 10. The line through 10 passes 15
// above the middle value 5, so the intercept drops to -5, written MAX - 4, and the residuals
// become 15, 0, 15.
TEST(Line, TrainLeavesNoValueBelowTheLine) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> values;
    Line line;
    std::vector<std::uint64_t> residuals;
  } cases[] = {
      {"falling run", {2, 0, 1}, {MAX - (1ull << 31), 1}, {1, 0, 2}},
      {"one value", {77}, {0, 0}, {77}},
      {"exact line", {10, 20, 30}, {10 * TWO_32, 10}, {0, 0, 0}},
      {"dip", {10, 5, 30}, {10 * TWO_32, MAX - 4}, {15, 0, 15}},
      {"spread of 2^32", {0, 1, TWO_32}, {0, 0}, {0, 1, TWO_32}},
      {"ties keep the earliest", {4, 4, 4}, {0, 4}, {0, 0, 0}},
      {"around zero", {1, MAX, 0}, {MAX - (1ull << 31), 0}, {1, 0, 2}},
  };
  for (const auto& c : cases) {
    const Line line = Line::train(c.values);
    EXPECT_EQ(line, c.line) << c.name;
    EXPECT_EQ(residuals(line, c.values), c.residuals) << c.name;
    // A nonzero start shows that train overwrites the variable even when the largest residual is
    // 0.
    std::uint64_t max_residual = 1234;
    EXPECT_EQ(Line::train(c.values, max_residual), line) << c.name;
    EXPECT_EQ(max_residual, *std::max_element(c.residuals.begin(), c.residuals.end())) << c.name;
  }
}

TEST(Line, RoundTripsThroughItsBinaryForm) {
  const Line line{MAX - (1ull << 31), 1ull << 40};
  VecSink sink;
  ASSERT_TRUE(line.serialize(sink).has_value());
  EXPECT_EQ(sink.bytes().size(), line.num_bytes());
  std::span<const std::uint8_t> reader(sink.bytes());
  const auto read = Line::deserialize(reader);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, line);
  EXPECT_TRUE(reader.empty());
}

}  // namespace
}  // namespace tessary::columnar
