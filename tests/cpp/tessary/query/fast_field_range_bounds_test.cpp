// The bound arithmetic of column ranges: value ranges from bounds, the
// conversions of f64 bounds to integer columns, and numeric bounds carried
// between the three numeric types.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "tessary/columnar/monotonic_mapping.h"
#include "tessary/src/query/fast_field_range_bounds.h"

namespace tessary::query::fast_field_range_bounds_test {
namespace {

using columnar::NumericalType;
using U = Bound<std::uint64_t>;
using Pair = std::pair<std::uint64_t, std::uint64_t>;
using F = Bound<double>;
using columnar::i64_to_u64;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr double INF = std::numeric_limits<double>::infinity();

TEST(BoundToValueRange, StartRaisedEndKeptNothingBeforeArithmetic) {
  const struct Case {
    const char* name;
    U lower, upper;
    // An absent range means that no value can match, as opposed to a range whose start lies above
    // its end.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  } cases[] = {
      {"open", U::unbounded(), U::unbounded(), Pair{5, 10}},
      {"start raised, end not lowered", U::included(0), U::included(100), Pair{5, 100}},
      {"excluded ends step inwards", U::excluded(6), U::excluded(9), Pair{7, 8}},
      {"excluded top as lower", U::excluded(U64_MAX), U::unbounded(), std::nullopt},
      {"excluded zero as upper", U::unbounded(), U::excluded(0), std::nullopt},
      {"included top", U::included(U64_MAX), U::included(U64_MAX), Pair{U64_MAX, U64_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The column's smallest and largest values are 5 and 10. An open lower end becomes 5 and a
    // lower bound of 0 is raised to 5, but an upper bound of 100 is kept as it is. Excluded ends
    // move by one: above 6 and below 9 gives 7 to 8.
    const auto range = bound_to_value_range(BoundsRange<std::uint64_t>(c.lower, c.upper), 5, 10);
    ASSERT_EQ(range.has_value(), c.range.has_value());
    if (range) {
      EXPECT_EQ(std::pair(range->start, range->end), *c.range);
    }
  }
}

TEST(BoundRangeInclusiveIp, NoAddressPastEitherEnd) {
  Ipv6Addr top;
  // With all octets at 0xFF there is no next address, just as there is none before zero. Excluding
  // either one at that end must give no range instead of wrapping round.
  top.octets.fill(0xFF);
  Ipv6Addr one;
  one.octets[15] = 1;
  const Ipv6Addr zero;
  using B = Bound<Ipv6Addr>;
  EXPECT_FALSE(bound_range_inclusive_ip({B::excluded(top), B::unbounded()}, zero, top).has_value());
  EXPECT_FALSE(bound_range_inclusive_ip({B::unbounded(), B::excluded(zero)}, zero, top).has_value());
  // The step carries across octets.
  Ipv6Addr carry;
  carry.octets[14] = 1;
  Ipv6Addr below_carry;
  below_carry.octets[15] = 0xFF;
  // The address after one ending in 0xFF ends in 1, 0, so the last octet rolls over into the one
  // before it. The end steps from one down to zero. The start is then above the end, and the range
  // is still returned in that form.
  const auto range = bound_range_inclusive_ip({B::excluded(below_carry), B::excluded(one)}, one, top);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->start, carry);
  EXPECT_EQ(range->end, zero);
}

// Expected bounds are in the u64 form of the column. For i64 columns that form keeps the order of
// the numbers and puts the lowest i64 at 0, which is why excluding -2^63 gives an excluded 0.
TEST(TransformFromF64Bounds, RoundsInwardsAndSaturates) {
  // These bounds stand for an end that no value can satisfy. A lower bound beyond the column's
  // highest value becomes the first, and an upper bound below its lowest value the second.
  const U none_lower = match_nothing_lower_bound();
  const U none_upper = match_nothing_upper_bound();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct Case {
    const char* name;
    NumericalType column;
    F lower, upper;
    U expected_lower, expected_upper;
  } cases[] = {
      {"u64: fractions round inwards", NumericalType::U64, F::included(2.5), F::excluded(7.5), U::included(3),
       U::included(7)},
      {"u64: integral values keep their kind", NumericalType::U64, F::excluded(2.0), F::excluded(-0.0), U::excluded(2),
       U::excluded(0)},
      {"u64: below zero", NumericalType::U64, F::included(-1.5), F::included(-1.5), U::unbounded(), none_upper},
      {"u64: from 2^64 on", NumericalType::U64, F::included(18446744073709551616.0),
       F::excluded(18446744073709551616.0), none_lower, U::included(U64_MAX)},
      {"u64: infinities", NumericalType::U64, F::included(-INF), F::included(INF), U::unbounded(),
       U::included(U64_MAX)},
      {"u64: subnormals", NumericalType::U64, F::included(5e-324), F::included(5e-324), U::included(1), U::included(0)},
      {"i64: fractions in both signs", NumericalType::I64, F::included(-7.5), F::included(-2.5),
       U::included(i64_to_u64(-7)), U::included(i64_to_u64(-3))},
      {"i64: lowest is in range", NumericalType::I64, F::excluded(-9223372036854775808.0), F::excluded(-1e300),
       U::excluded(0), none_upper},
      {"i64: 2^63 is above the highest", NumericalType::I64, F::included(9223372036854775808.0),
       F::excluded(9223372036854775808.0), none_lower, U::included(U64_MAX)},
      {"NaN matches nothing", NumericalType::I64, F::included(nan), F::included(nan), none_lower, none_upper},
  };
  // A fractional bound becomes an included integer whatever its kind was: from 2.5 upwards starts
  // at 3, and below 7.5 ends at 7. Negative fractions also round into the range, so -7.5 to -2.5
  // becomes -7 to -3. The smallest subnormal as both ends gives 1 to 0, which holds nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BoundsRange<std::uint64_t> out = transform_from_f64_bounds(c.column, {c.lower, c.upper});
    EXPECT_EQ(out.lower_bound, c.expected_lower) << out.lower_bound.debug_string();
    EXPECT_EQ(out.upper_bound, c.expected_upper) << out.upper_bound.debug_string();
  }
}

TEST(ConvertNumericalBounds, IntegerTypesCutAtTheirEnds) {
  // This is the first u64 that no i64 can hold. As a lower bound over an i64 column it matches
  // nothing, and as an upper bound it restricts nothing.
  const std::uint64_t two_63 = std::uint64_t{1} << 63;
  const struct Case {
    const char* name;
    NumericalType source, column;
    U lower, upper;
    U expected_lower, expected_upper;
  } cases[] = {
      {"i64 over u64: negatives", NumericalType::I64, NumericalType::U64, U::included(i64_to_u64(-5)),
       U::included(i64_to_u64(-1)), U::unbounded(), match_nothing_upper_bound()},
      {"i64 over u64: excluded zero as upper", NumericalType::I64, NumericalType::U64, U::excluded(i64_to_u64(0)),
       U::excluded(i64_to_u64(0)), U::excluded(0), match_nothing_upper_bound()},
      {"i64 over u64: kept", NumericalType::I64, NumericalType::U64, U::included(i64_to_u64(3)),
       U::excluded(i64_to_u64(7)), U::included(3), U::excluded(7)},
      {"u64 over i64: beyond i64", NumericalType::U64, NumericalType::I64, U::included(two_63), U::included(two_63),
       match_nothing_lower_bound(), U::unbounded()},
      {"u64 over i64: the largest i64", NumericalType::U64, NumericalType::I64, U::excluded(two_63 - 1),
       U::included(two_63 - 1), U::excluded(U64_MAX), U::included(U64_MAX)},
      {"i64 over f64", NumericalType::I64, NumericalType::F64, U::included(i64_to_u64(-2)), U::unbounded(),
       U::included(columnar::f64_to_u64(-2.0)), U::unbounded()},
  };
  // A bound outside the column's type either vanishes or rules everything out, depending on its
  // side: over a u64 column, -5 as the lower end is unbounded while -1 as the upper end matches
  // nothing. The largest i64 maps to the largest u64 in column form, so it keeps its kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BoundsRange<std::uint64_t> out = convert_numerical_bounds(c.source, c.column, {c.lower, c.upper});
    EXPECT_EQ(out.lower_bound, c.expected_lower) << out.lower_bound.debug_string();
    EXPECT_EQ(out.upper_bound, c.expected_upper) << out.upper_bound.debug_string();
  }
}

}  // namespace
}  // namespace tessary::query::fast_field_range_bounds_test
