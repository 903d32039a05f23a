/*
 * Checks the conversions between typed values and 64-bit unsigned integers, and the column wrapper
 * that applies them on reading. The mappings to the internal form must keep order, so that bounds
 * and range searches can run on the integers; the numeric conversions used for merges may truncate
 * or saturate instead. The wrapper tests put a mapping over a small in-memory column and look at
 * single values, bounds, iteration and range search, where the searched bounds go through the
 * inverse mapping.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "tessary/columnar/monotonic_mapping.h"
#include "tessary/columnar/monotonic_mapping_column.h"
#include "tests/cpp/tessary/columnar/test_util.h"

namespace tessary::columnar {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// The mapping shifts the range up by 2^63, so the smallest value becomes 0, and -1 and 0 land on
// either side of 2^63.
TEST(MonotonicMapping, I64Table) {
  const struct {
    std::int64_t v;
    std::uint64_t u;
  } cases[] = {{I64_MIN, 0}, {-1, (1ull << 63) - 1}, {0, 1ull << 63}, {I64_MAX, MAX}};
  for (const auto& c : cases) {
    EXPECT_EQ(i64_to_u64(c.v), c.u);
    EXPECT_EQ(u64_to_i64(c.u), c.v);
  }
}

double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

TEST(MonotonicMapping, F64OrderIsTheTotalOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  // Ascending in the mapped order; the NaNs keep their payload and sign.
  const std::vector<double> ascending = {
      from_bits(0xFFF8000000000001ull),  // negative NaN, payload 1
      from_bits(0xFFF8000000000000ull),  // negative quiet NaN
      -inf, -1.5, -std::numeric_limits<double>::denorm_min(), -0.0, 0.0,
      std::numeric_limits<double>::denorm_min(), 2.0, inf,
      from_bits(0x7FF8000000000000ull),  // positive quiet NaN
      from_bits(0x7FF8000000000001ull),
  };
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    const std::uint64_t u = f64_to_u64(ascending[i]);
    // The bits are compared because == would fail for every NaN and would accept -0.0 in place of
    // 0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(u64_to_f64(u)), std::bit_cast<std::uint64_t>(ascending[i])) << i;
    if (i > 0) {
      // Strict growth between neighbours proves the order of the whole list, including -0.0 below
      // 0.0.
      EXPECT_LT(f64_to_u64(ascending[i - 1]), u) << i;
    }
  }
  EXPECT_EQ(f64_to_u64(0.0), 1ull << 63);
  EXPECT_EQ(f64_to_u64(-0.0), (1ull << 63) - 1);
}

TEST(MonotonicMapping, OtherTypes) {
  using Bool = MonotonicallyMappableToU64<bool>;
  EXPECT_EQ(Bool::to_u64(false), 0u);
  EXPECT_EQ(Bool::to_u64(true), 1u);
  EXPECT_FALSE(Bool::from_u64(0));
  // Any nonzero integer reads as true, not only the 1 that to_u64 writes.
  EXPECT_TRUE(Bool::from_u64(2));
  using U32 = MonotonicallyMappableToU64<std::uint32_t>;
  EXPECT_EQ(U32::to_u64(0xFFFFFFFFu), 0xFFFFFFFFull);
  // Only the low 32 bits are kept.
  EXPECT_EQ(U32::from_u64(0x1'0000'0005ull), 5u);
  using Date = MonotonicallyMappableToU64<DateTime>;
  // A time before 1970 is a negative count of nanoseconds, so it must take the signed mapping to
  // sort before later times.
  const DateTime before_1970 = DateTime::from_timestamp_nanos(-1'500'000'000);
  EXPECT_EQ(Date::to_u64(before_1970), i64_to_u64(-1'500'000'000));
  EXPECT_EQ(Date::from_u64(Date::to_u64(before_1970)), before_1970);
}

TEST(MonotonicMapping, NumericMapsTruncateAndSaturate) {
  const MapU64ToF64 u64_f64;
  // A double has 53 bits of precision, so 2^64 - 1 rounds up to 2^64. The inverse therefore has to
  // saturate, as 2^64 itself does not fit.
  EXPECT_EQ(u64_f64.mapping(MAX), 18446744073709551616.0);
  EXPECT_EQ(u64_f64.inverse(2.5), 2u);
  EXPECT_EQ(u64_f64.inverse(-0.5), 0u);
  EXPECT_EQ(u64_f64.inverse(-1e300), 0u);
  EXPECT_EQ(u64_f64.inverse(std::nan("")), 0u);
  EXPECT_EQ(u64_f64.inverse(1e300), MAX);
  EXPECT_EQ(u64_f64.inverse(std::numeric_limits<double>::infinity()), MAX);
  const MapI64ToF64 i64_f64;
  EXPECT_EQ(i64_f64.mapping(-3), -3.0);
  // Truncation goes towards zero: -2.9 becomes -2, not -3.
  EXPECT_EQ(i64_f64.inverse(-2.9), -2);
  EXPECT_EQ(i64_f64.inverse(-1e300), I64_MIN);
  EXPECT_EQ(i64_f64.inverse(1e300), I64_MAX);
  EXPECT_EQ(i64_f64.inverse(std::nan("")), 0);
  // This pair keeps the bit pattern, unlike i64_to_u64, which shifts by 2^63. It keeps order only
  // among values that fit both types.
  EXPECT_EQ(MapU64ToI64{}.mapping(MAX), -1);
  EXPECT_EQ(MapU64ToI64{}.inverse(-1), MAX);
  EXPECT_EQ(MapI64ToU64{}.mapping(I64_MIN), 1ull << 63);
  EXPECT_EQ(MapI64ToU64{}.inverse(1ull << 63), I64_MIN);
  const StrictlyMonotonicMappingInverter<MapU64ToI64> inverted;
  EXPECT_EQ(inverted.mapping(-1), MAX);
  EXPECT_EQ(inverted.inverse(MAX), -1);
}

// A column over a vector, with only the operations that must be supplied.
template <class T>
class VecColumn final : public ColumnValuesDefaults<VecColumn<T>, T> {
 public:
  explicit VecColumn(std::vector<T> values) : values_(std::move(values)) {}
  T get_val(std::uint32_t row) const override { return values_.at(row); }
  // Scans the whole vector on every call. An empty column has no smallest value and answers T{}.
  T min_value() const override { return values_.empty() ? T{} : *std::min_element(values_.begin(), values_.end()); }
  T max_value() const override { return values_.empty() ? T{} : *std::max_element(values_.begin(), values_.end()); }
  std::uint32_t num_vals() const override { return static_cast<std::uint32_t>(values_.size()); }

 private:
  std::vector<T> values_;
};

TEST(MonotonicMappingColumn, MapsValuesBoundsAndIteration) {
  auto inner = std::make_shared<const VecColumn<std::uint64_t>>(
      std::vector<std::uint64_t>{f64_to_u64(-1.5), f64_to_u64(-0.0), f64_to_u64(0.0), f64_to_u64(2.0),
                                 f64_to_u64(-1.0), f64_to_u64(1.0)});
  const MonotonicMappingColumn<std::shared_ptr<const ColumnValues<std::uint64_t>>, InternalToValue<double>> column(
      inner, {});
  EXPECT_EQ(column.num_vals(), 6u);
  EXPECT_EQ(column.min_value(), -1.5);
  EXPECT_EQ(column.max_value(), 2.0);
  // The sign is checked on its own, since -0.0 and 0.0 compare equal in the list check below.
  EXPECT_TRUE(std::signbit(column.get_val(1)));
  EXPECT_FALSE(std::signbit(column.get_val(2)));
  auto cursor = column.iter();
  EXPECT_THAT(testing::drain(*cursor, 4), ElementsAre(-1.5, -0.0, 0.0, 2.0, -1.0, 1.0));
  std::vector<std::uint32_t> rows;
  // Both bounds are inclusive, so the rows holding -1.0 and 1.0 match along with the two zeros.
  // The row range runs to 100 over six rows and must be cut to the column's length.
  column.get_row_ids_for_value_range({-1.0, 1.0}, {0, 100}, rows);
  EXPECT_THAT(rows, ElementsAre(1, 2, 4, 5));
  rows.clear();
  // A range whose start lies above its end matches nothing.
  column.get_row_ids_for_value_range({1.0, -1.0}, {0, 6}, rows);
  EXPECT_TRUE(rows.empty());
  // The inverse keeps every other default: get_range through get_val.
  std::vector<double> range(3);
  column.get_range(3, range);
  EXPECT_THAT(range, ElementsAre(2.0, -1.0, 1.0));
}

TEST(MonotonicMappingColumn, NumericCoercionsForMerges) {
  auto u64s = std::make_shared<const VecColumn<std::uint64_t>>(std::vector<std::uint64_t>{0, MAX, 3});
  const MonotonicMappingColumn<std::shared_ptr<const ColumnValues<std::uint64_t>>, MapU64ToF64> as_f64(u64s, {});
  EXPECT_EQ(as_f64.get_val(0), 0.0);
  EXPECT_EQ(as_f64.get_val(1), 18446744073709551616.0);
  EXPECT_EQ(as_f64.max_value(), 18446744073709551616.0);
  // Bounds are truncated by the inverse: [2.5, 3.5] searches [2, 3].
  std::vector<std::uint32_t> rows;
  as_f64.get_row_ids_for_value_range({2.5, 3.5}, {0, 3}, rows);
  EXPECT_THAT(rows, ElementsAre(2));

  auto i64s = std::make_shared<const VecColumn<std::int64_t>>(std::vector<std::int64_t>{I64_MIN, -1, 0, I64_MAX});
  // The opposite direction to the tests above: typed values are presented as the internal
  // integers, with the same four pairs as the I64 table.
  const MonotonicMappingColumn<std::shared_ptr<const ColumnValues<std::int64_t>>,
                               StrictlyMonotonicMappingToInternal<std::int64_t>>
      internal(i64s, {});
  auto cursor = internal.iter();
  EXPECT_THAT(testing::drain(*cursor), ElementsAre(0u, (1ull << 63) - 1, 1ull << 63, MAX));
}

}  // namespace
}  // namespace tessary::columnar
