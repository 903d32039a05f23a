/*
 * Checks the arithmetic behind column statistics and the byte form those statistics are stored in.
 * Division by a prepared divisor is compared with the hardware operator, and the gcd is checked on
 * fixed pairs. A collector is then fed values in order and its gcd, minimum, maximum and row count
 * are compared with a table. Finally the stats go through a sink and back, and damaged bytes must
 * give an exact error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/columnar/column_stats.h"
#include "tessary/columnar/divider.h"

namespace tessary::columnar {
namespace {

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();

TEST(DividerU64, MatchesHardwareDivision) {
  std::mt19937_64 rng(44);
  std::vector<std::uint64_t> divisors = {1, 2, 3, 5, 7, 10, 641, 1000, (1ull << 32) - 1, 1ull << 32,
                                         (1ull << 32) + 1, 1ull << 40, (1ull << 63) - 1, 1ull << 63,
                                         (1ull << 63) + 1, MAX - 1, MAX};
  // Shift binds tighter than |, so the low bit is set last and no random divisor is 0. The random
  // shift spreads divisors over all magnitudes.
  for (int i = 0; i < 200; ++i) divisors.push_back(rng() >> (rng() % 64) | 1);
  std::vector<std::uint64_t> numerators = {0, 1, MAX, MAX - 1, 1ull << 63, (1ull << 63) - 1};
  for (int i = 0; i < 100; ++i) numerators.push_back(rng() >> (rng() % 64));
  for (const std::uint64_t d : divisors) {
    const DividerU64 divider(d);
    std::vector<std::uint64_t> ns = numerators;
    // Numerators next to multiples of d are where a rounded multiplier fails.
    for (const std::uint64_t q : std::vector<std::uint64_t>{1, 2, 3, MAX / d, MAX / d - 1}) {
      // Keeps q * d within 64 bits and q * d - 1 from wrapping. For d = MAX, MAX / d is 1, so only
      // q = 1 survives.
      if (q == 0 || q > MAX / d) continue;
      ns.push_back(q * d);
      ns.push_back(q * d - 1);
      if (q * d < MAX) ns.push_back(q * d + 1);
    }
    for (const std::uint64_t n : ns) ASSERT_EQ(divider.divide(n), n / d) << n << " / " << d;
  }
  EXPECT_THROW(DividerU64(0), quorvex::InvariantViolation);
}

TEST(ComputeGcd, Table) {
  EXPECT_EQ(compute_gcd(12, 18), 6u);
  EXPECT_EQ(compute_gcd(18, 12), 6u);
  EXPECT_EQ(compute_gcd(7, 0), 7u);
  EXPECT_EQ(compute_gcd(MAX, MAX - 1), 1u);
  EXPECT_EQ(compute_gcd(3ull << 40, 5ull << 40), 1ull << 40);
}

ColumnStats collect(const std::vector<std::uint64_t>& values) {
  StatsCollector collector;
  for (std::uint64_t v : values) collector.collect(v);
  return collector.stats();
}

// The expected gcd is that of the differences between values, not of the values: 100, 40, 70
// differ from the first by 60 and 30, which gives 30. With no difference to go by (no rows, one
// row, all equal) it is 1, never 0.
TEST(StatsCollector, Table) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> values;
    ColumnStats expected;  // gcd, min, max, rows
  } cases[] = {
      {"none", {}, {1, 0, 0, 0}},
      {"one", {42}, {1, 42, 42, 1}},
      {"all equal", {9, 9, 9}, {1, 9, 9, 3}},
      {"extremes", {0, MAX}, {MAX, 0, MAX, 2}},
      {"extremes reversed", {MAX, 0}, {MAX, 0, MAX, 2}},
      {"below the first value", {100, 40, 70}, {30, 40, 100, 3}},
      {"gcd 2^40", {5, 5 + (3ull << 40), 5 + (7ull << 40), 5}, {1ull << 40, 5, 5 + (7ull << 40), 4}},
      {"gcd shrinks", {0, 12, 18, 30}, {6, 0, 30, 4}},
      {"gcd reaches 1", {1, 3, 4, 1000}, {1, 1, 1000, 4}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collect(c.values), c.expected) << c.name;
  }
}

TEST(ColumnStats, RoundTripsAndCountsItsBytes) {
  for (const ColumnStats& stats : {ColumnStats{1, 0, 0, 0}, ColumnStats{MAX, 0, MAX, 2},
                                   ColumnStats{1ull << 40, 5, 5 + (7ull << 40), 4294967295u}}) {
    VecSink sink;
    ASSERT_TRUE(stats.serialize(sink).has_value());
    EXPECT_EQ(stats.num_bytes(), sink.bytes().size());
    std::span<const std::uint8_t> reader(sink.bytes());
    const auto read = ColumnStats::deserialize(reader);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, stats);
    EXPECT_TRUE(reader.empty());
  }
}

// The fields are stored as VInts in the order minimum, gcd, amplitude, rows. A byte with the high
// bit set ends a number, so 0x80 is a complete 0 while a trailing 0x02 is a number cut short.
TEST(ColumnStats, DamageIsAnError) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    IoErrorKind kind;
    const char* message;
  } cases[] = {
      {"empty", {}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"gcd of 0", {0x80, 0x80, 0x80, 0x80}, IoErrorKind::InvalidData, "GCD of 0 is forbidden"},
      {"amplitude cut", {0x80, 0x81, 0x02}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"rows missing", {0x80, 0x81, 0x80}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
  };
  for (const auto& c : cases) {
    std::span<const std::uint8_t> reader(c.bytes);
    const auto read = ColumnStats::deserialize(reader);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind(), c.kind) << c.name;
    EXPECT_EQ(read.error().message(), c.message) << c.name;
  }
}

TEST(ColumnStats, RowCountKeepsItsLowThirtyTwoBits) {
  const std::vector<std::uint8_t> bytes = {0x80, 0x81, 0x80, 0x03, 0x00, 0x00, 0x00, 0x00, 0x82};  // 2^33 + 3
  std::span<const std::uint8_t> reader(bytes);
  const auto read = ColumnStats::deserialize(reader);
  // An oversized row count is accepted, not refused: its last byte only adds bits above the low
  // 32, so 3 is left.
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->num_rows, 3u);
}

}  // namespace
}  // namespace tessary::columnar
