// Merge row orders and the merge of columnar files without columns.
#include "tessary/columnar/merge_columnar.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessary/columnar/columnar_writer.h"

namespace tessary::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Readers = std::vector<std::shared_ptr<const ColumnarReader>>;

Bytes write_file(ColumnarWriter& writer, std::uint32_t rows) {
  VecSink sink;
  EXPECT_TRUE(writer.serialize(rows, sink).has_value());
  return sink.take();
}

Bytes empty_file(std::uint32_t rows) {
  ColumnarWriter writer;
  return write_file(writer, rows);
}

std::shared_ptr<const ColumnarReader> open(const Bytes& bytes) {
  auto reader = ColumnarReader::open(FileSlice::from_bytes(bytes));
  EXPECT_TRUE(reader.has_value());
  return std::make_shared<const ColumnarReader>(std::move(*reader));
}

TEST(StackMergeOrder, RunningTotalsOfTheRowCounts) {
  struct Case {
    std::vector<std::uint32_t> rows;
    std::vector<std::uint32_t> cumulated;
  };
  const std::vector<Case> cases = {{{}, {}}, {{3, 5}, {3, 8}}, {{0, 4, 0}, {0, 4, 4}}};
  for (const Case& c : cases) {
    Readers readers;
    for (const std::uint32_t rows : c.rows) readers.push_back(open(empty_file(rows)));
    const StackMergeOrder order = StackMergeOrder::stack(readers);
    EXPECT_EQ(order.cumulated_row_ids(), c.cumulated);
    EXPECT_EQ(MergeRowOrder(order).num_rows(), c.cumulated.empty() ? 0u : c.cumulated.back());
  }
  const StackMergeOrder order = StackMergeOrder::from_row_counts(std::vector<std::uint32_t>{3, 5});
  EXPECT_EQ(order.columnar_range(0), (std::pair<std::uint32_t, std::uint32_t>{0, 3}));
  EXPECT_EQ(order.columnar_range(1), (std::pair<std::uint32_t, std::uint32_t>{3, 8}));
  EXPECT_EQ(order.offset(1), 3u);
}

TEST(ShuffleMergeOrder, OneRowPerAddress) {
  ShuffleMergeOrder shuffled{{RowAddr{0, 0}, RowAddr{0, 2}, RowAddr{1, 0}}, {std::nullopt, std::nullopt}};
  EXPECT_EQ(shuffled.iter_new_to_old_row_addrs().size(), 3u);
  EXPECT_EQ(shuffled.iter_new_to_old_row_addrs()[1], (RowAddr{0, 2}));
  const MergeRowOrder order(std::move(shuffled));
  EXPECT_EQ(order.num_rows(), 3u);
  EXPECT_NE(order.shuffled(), nullptr);
  EXPECT_EQ(order.stack(), nullptr);
}

TEST(MergeColumnar, FilesWithoutColumnsGiveTheEmptyFileOfTheMergedRowCount) {
  struct Case {
    std::string name;
    std::vector<std::uint32_t> rows;
    std::optional<ShuffleMergeOrder> shuffled;
    std::uint32_t merged_rows;
  };
  const std::vector<Case> cases = {
      {"no input", {}, std::nullopt, 0},
      {"stacked", {3, 5}, std::nullopt, 8},
      {"shuffled", {3, 2}, ShuffleMergeOrder{{{0, 0}, {0, 2}, {1, 0}, {1, 1}}, {std::nullopt, std::nullopt}}, 4},
  };
  for (const Case& c : cases) {
    Readers readers;
    for (const std::uint32_t rows : c.rows) readers.push_back(open(empty_file(rows)));
    const MergeRowOrder order =
        c.shuffled ? MergeRowOrder(*c.shuffled) : MergeRowOrder(StackMergeOrder::stack(readers));
    VecSink sink;
    const auto merged = merge_columnar(readers, {}, order, sink);
    ASSERT_TRUE(merged.has_value()) << c.name;
    EXPECT_EQ(sink.take(), empty_file(c.merged_rows)) << c.name;
  }
  // The 52-byte file of 5 rows.
  Readers five{open(empty_file(2)), open(empty_file(3))};
  VecSink sink;
  ASSERT_TRUE(merge_columnar(five, {}, StackMergeOrder::stack(five), sink).has_value());
  EXPECT_EQ(sink.take().size(), 52u);
}

TEST(MergeColumnar, ColumnsAreRefusedAsInvalidInput) {
  ColumnarWriter with_price;
  with_price.record_column_type("price", ColumnType::U64, false);
  with_price.record_numerical(0, "price", NumericalValue::u64(5));
  const Bytes price_file = write_file(with_price, 1);
  const std::vector<std::pair<std::string, ColumnType>> required = {{"price", ColumnType::U64}};
  struct Case {
    std::string name;
    Readers readers;
    std::vector<std::pair<std::string, ColumnType>> required;
  };
  const std::vector<Case> cases = {
      {"a required column", {open(empty_file(1))}, required},
      {"an input with a column", {open(empty_file(1)), open(price_file)}, {}},
  };
  for (const Case& c : cases) {
    VecSink sink;
    const auto merged = merge_columnar(c.readers, c.required, StackMergeOrder::stack(c.readers), sink);
    ASSERT_FALSE(merged.has_value()) << c.name;
    EXPECT_EQ(merged.error().kind(), quorvex::IoErrorKind::InvalidInput) << c.name;
    EXPECT_TRUE(sink.take().empty()) << c.name;
  }
}

}  // namespace
}  // namespace tessary::columnar
