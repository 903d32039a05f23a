// The default operations of ColumnValues and the re-iterable sequences.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/columnar/bitpacked.h"
#include "tessary/columnar/blockwise_linear.h"
#include "tessary/columnar/column_values.h"
#include "tessary/columnar/monotonic_mapping_column.h"
#include "tessary/columnar/iterable.h"
#include "tests/cpp/tessary/columnar/test_util.h"

namespace tessary::columnar {
namespace {

using ::testing::ElementsAre;

// Counts `get_val` calls, to show which operations go through it.
class SquaresColumn final : public ColumnValuesDefaults<SquaresColumn, std::uint64_t> {
 public:
  explicit SquaresColumn(std::uint32_t n) : n_(n) {}
  // The row is widened before the multiplication, so a row of 65536 or more gives its full square
  // and not one cut to 32 bits.
  std::uint64_t get_val(std::uint32_t row) const override {
    ++calls;
    return std::uint64_t{row} * row;
  }
  std::uint64_t min_value() const override { return 0; }
  // The empty check has to come first: with n_ at 0, n_ - 1 wraps to 0xFFFFFFFF. For six rows the
  // maximum is 5 * 5 = 25.
  std::uint64_t max_value() const override { return n_ == 0 ? 0 : std::uint64_t{n_ - 1} * (n_ - 1); }
  std::uint32_t num_vals() const override { return n_; }
  // Mutable because get_val is const. It keeps counting across calls, so a test sets it to 0
  // before the call it measures.
  mutable int calls = 0;

 private:
  std::uint32_t n_;
};

TEST(ColumnValuesDefaults, GetValsTakesEveryIndex) {
  const SquaresColumn column(20);
  // The sizes fall below, on and above multiples of four, so a loop that works in groups would
  // have its remainder tested too.
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 11u}) {
    std::vector<std::uint32_t> indexes;
    // Indexes run downwards, 19, 18, 17 for n = 3, so the outputs must follow the order asked for
    // and not row order. The largest n, 11, ends at row 9, still inside the column.
    for (std::uint32_t i = 0; i < n; ++i) indexes.push_back(19 - i);
    std::vector<std::uint64_t> out(n);
    std::vector<std::optional<std::uint64_t>> out_opt(n);
    column.get_vals(indexes, out);
    column.get_vals_opt(indexes, out_opt);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i], std::uint64_t{indexes[i]} * indexes[i]);
      EXPECT_EQ(out_opt[i], out[i]);
    }
  }
}

TEST(ColumnValuesDefaults, UnequalSlicesAreACallerBug) {
  const SquaresColumn column(10);
  const std::vector<std::uint32_t> indexes = {1, 2, 3};
  // One output is shorter than the three indexes and the other longer, so a mismatch in either
  // direction has to throw.
  std::vector<std::uint64_t> out(2);
  std::vector<std::optional<std::uint64_t>> out_opt(4);
  EXPECT_THROW(column.get_vals(indexes, out), quorvex::InvariantViolation);
  EXPECT_THROW(column.get_vals_opt(indexes, out_opt), quorvex::InvariantViolation);
}

TEST(ColumnValuesDefaults, GetRangeAndIter) {
  const SquaresColumn column(6);
  std::vector<std::uint64_t> out(3);
  // The length of the output sets how many rows are read: three from row 2 on, which are rows 2, 3
  // and 4.
  column.get_range(2, out);
  EXPECT_THAT(out, ElementsAre(4, 9, 16));
  auto cursor = column.iter();
  EXPECT_THAT(testing::drain(*cursor, 4), ElementsAre(0, 1, 4, 9, 16, 25));
  std::vector<std::uint64_t> more(4);
  // A cursor that has run out keeps giving 0 and does not start over.
  EXPECT_EQ(cursor->next(more), 0u);
  const SquaresColumn empty(0);
  auto empty_cursor = empty.iter();
  EXPECT_TRUE(testing::drain(*empty_cursor).empty());
}

TEST(ColumnValuesDefaults, RangeSearch) {
  const SquaresColumn column(6);  // 0 1 4 9 16 25
  // Value bounds are inclusive, so {1, 16} keeps both 1 and 16, while a row range leaves out its
  // end, so {2, 4} gives rows 2 and 3. Bounds in reverse order, {9, 4} or {5, 2}, are legal and
  // match nothing.
  const struct {
    const char* name;
    RangeInclusive<std::uint64_t> values;
    RowRange rows;
    std::vector<std::uint32_t> expected;
  } cases[] = {
      {"all", {0, 100}, {0, 6}, {0, 1, 2, 3, 4, 5}},
      {"inner bounds", {1, 16}, {0, 6}, {1, 2, 3, 4}},
      {"row window", {0, 100}, {2, 4}, {2, 3}},
      {"stops at num_vals", {0, 100}, {4, 1000}, {4, 5}},
      {"empty value range", {9, 4}, {0, 6}, {}},
      {"single value", {9, 9}, {0, 6}, {3}},
      {"empty row range", {0, 100}, {5, 2}, {}},
  };
  for (const auto& c : cases) {
    column.calls = 0;
    std::vector<std::uint32_t> rows;
    column.get_row_ids_for_value_range(c.values, c.rows, rows);
    EXPECT_EQ(rows, c.expected) << c.name;
  }
  // Rows past the column are never read.
  column.calls = 0;
  std::vector<std::uint32_t> rows;
  column.get_row_ids_for_value_range({0, 100}, {0, 0xFFFFFFFF}, rows);
  EXPECT_EQ(column.calls, 6);
}

TEST(ColumnValues, LoadedColumnsDowncastToTheirReader) {
  const auto bitpacked = testing::open_values<std::int64_t>(testing::serialize_values<std::uint64_t>({1, 2}, U64_CODECS));
  ASSERT_NE(bitpacked, nullptr);
  using BitpackedI64 = MonotonicMappingColumn<BitpackedReader, InternalToValue<std::int64_t>>;
  using BlockwiseI64 = MonotonicMappingColumn<BlockwiseLinearReader, InternalToValue<std::int64_t>>;
  const auto* concrete = dynamic_cast<const BitpackedI64*>(bitpacked.get());
  ASSERT_NE(concrete, nullptr);
  // from_column reaches the reader under the value mapping, here to see its statistics.
  EXPECT_EQ(concrete->from_column().stats().num_rows, 2u);
  EXPECT_EQ(dynamic_cast<const BlockwiseI64*>(bitpacked.get()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<const BitpackedI64>(bitpacked), nullptr);
}

TEST(Iterable, HandsOutAFreshCursorPerPass) {
  const std::vector<std::uint32_t> values = {5, 6, 7, 8, 9};
  const SpanIterable<std::uint32_t> iterable(values);
  auto first = iterable.boxed_iter();
  std::vector<std::uint32_t> two(2);
  EXPECT_EQ(first->next(two), 2u);
  // Each cursor has its own position: the second starts at 5 although the first has already taken
  // 5 and 6, and the first then goes on at 7.
  auto second = iterable.boxed_iter();
  EXPECT_THAT(testing::drain(*second, 3), ElementsAre(5, 6, 7, 8, 9));
  EXPECT_THAT(testing::drain(*first, 3), ElementsAre(7, 8, 9));
  EXPECT_EQ(first->next(std::span<std::uint32_t>()), 0u);
}

}  // namespace
}  // namespace tessary::columnar
