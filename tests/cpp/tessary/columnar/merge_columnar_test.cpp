// Merge row orders, the grouping and typing of merged columns, and the
// merge's errors.
#include "tessary/columnar/merge_columnar.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessary/columnar/columnar_writer.h"
#include "tests/cpp/tessary/columnar/merge_test_util.h"

namespace tessary::columnar {
namespace {

using namespace testing;  // NOLINT

// The writer records no column, so the file holds just a row count. Besides serving as input, it
// is the expected value of the merges below, which must produce the same bytes the writer would.
Bytes empty_file(std::uint32_t rows) {
  ColumnarWriter writer;
  return write_file(writer, rows);
}

TEST(StackMergeOrder, RunningTotalsOfTheRowCounts) {
  struct Case {
    std::vector<std::uint32_t> rows;
    std::vector<std::uint32_t> cumulated;
  };
  // The totals run up to and including each input: {3, 5} gives {3, 8}. An input without rows
  // keeps its entry and repeats the previous total, so {0, 4, 0} gives {0, 4, 4} and positions
  // still match input numbers.
  const std::vector<Case> cases = {{{}, {}}, {{3, 5}, {3, 8}}, {{0, 4, 0}, {0, 4, 4}}};
  for (const Case& c : cases) {
    Readers readers;
    for (const std::uint32_t rows : c.rows) readers.push_back(open_reader(empty_file(rows)));
    const StackMergeOrder order = StackMergeOrder::stack(readers);
    EXPECT_EQ(order.cumulated_row_ids(), c.cumulated);
    // The merged row count is the last total. With no input there is no last element, and back()
    // on an empty vector is undefined, hence the separate 0.
    EXPECT_EQ(MergeRowOrder(order).num_rows(), c.cumulated.empty() ? 0u : c.cumulated.back());
  }
  // The same order can be built from bare counts, without readers. Input 1 then covers merged rows
  // 3 up to but not including 8, and its offset is the total of the inputs before it, 3.
  const StackMergeOrder order = StackMergeOrder::from_row_counts(std::vector<std::uint32_t>{3, 5});
  EXPECT_EQ(order.columnar_range(0), (std::pair<std::uint32_t, std::uint32_t>{0, 3}));
  EXPECT_EQ(order.columnar_range(1), (std::pair<std::uint32_t, std::uint32_t>{3, 8}));
  EXPECT_EQ(order.offset(1), 3u);
}

TEST(ShuffleMergeOrder, OneRowPerAddress) {
  // An address is an input number followed by a row number in that input, and its position in the
  // list is the new row number. The two nullopt entries are the alive sets, one per input; nullopt
  // means that no row of that input is deleted.
  ShuffleMergeOrder shuffled{{RowAddr{0, 0}, RowAddr{0, 2}, RowAddr{1, 0}}, {std::nullopt, std::nullopt}};
  EXPECT_EQ(shuffled.iter_new_to_old_row_addrs().size(), 3u);
  EXPECT_EQ(shuffled.iter_new_to_old_row_addrs()[1], (RowAddr{0, 2}));
  // The order is moved in here, so the checks on the list itself have to come first. Afterwards
  // the wrapper answers for one kind of order and returns null for the other.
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
  // The shuffled case lists four addresses out of 3 + 2 rows, leaving out (0, 1). Its merged count
  // is therefore 4, the number of addresses, and not the 5 rows the inputs hold.
  const std::vector<Case> cases = {
      {"no input", {}, std::nullopt, 0},
      {"stacked", {3, 5}, std::nullopt, 8},
      {"shuffled", {3, 2}, ShuffleMergeOrder{{{0, 0}, {0, 2}, {1, 0}, {1, 1}}, {std::nullopt, std::nullopt}}, 4},
  };
  for (const Case& c : cases) {
    Readers readers;
    for (const std::uint32_t rows : c.rows) readers.push_back(open_reader(empty_file(rows)));
    const MergeRowOrder order =
        c.shuffled ? MergeRowOrder(*c.shuffled) : MergeRowOrder(StackMergeOrder::stack(readers));
    VecSink sink;
    const auto merged = merge_columnar(readers, {}, order, sink);
    ASSERT_TRUE(merged.has_value()) << c.name;
    // Comparing bytes, not just the row count, means that the merge and the writer must agree on
    // the whole encoding of a file without columns.
    EXPECT_EQ(sink.take(), empty_file(c.merged_rows)) << c.name;
  }
  // The 52-byte file of 5 rows.
  Readers five{open_reader(empty_file(2)), open_reader(empty_file(3))};
  VecSink sink;
  ASSERT_TRUE(merge_columnar(five, {}, StackMergeOrder::stack(five), sink).has_value());
  // The comparison above cannot notice a layout change that affects writer and merge alike. A
  // fixed size can.
  EXPECT_EQ(sink.take().size(), 52u);
}

// One numerical column "n" per input: (type, values of rows 0, 1, ...).
struct NumericInput {
  ColumnType type;
  std::vector<NumericalValue> values;
};

Bytes numeric_file(const NumericInput& input) {
  ColumnarWriter writer;
  // The type is declared before the values are recorded, so the input column has the type its case
  // names. Row numbers run from 0 without gaps, which makes the row count equal to the number of
  // values.
  writer.record_column_type("n", input.type, false);
  for (std::uint32_t row = 0; row < input.values.size(); ++row) writer.record_numerical(row, "n", input.values[row]);
  return write_file(writer, static_cast<std::uint32_t>(input.values.size()));
}

TEST(MergeColumnar, NumericalTypesMergeIntoTheNarrowestThatHoldsEveryInput) {
  // This is 2^63 - 1, the largest I64. The cases sit on both sides of it, because the result
  // depends on the values present as well as on the input types.
  constexpr std::uint64_t I64_MAX = 9'223'372'036'854'775'807ull;
  using V = NumericalValue;
  struct Case {
    std::string name;
    std::vector<NumericInput> inputs;
    ColumnType expected;
    std::vector<std::string> values;
  };
  // With U64 values up to 7 and an I64 of -3, I64 holds everything. Once a U64 value reaches 2^63
  // - 1 and no I64 is negative, the result is U64. With 2^63 next to -1 neither integer type fits,
  // so it becomes F64, where 2^63 reads back as 9.223372036854776e+18. A single F64 input is
  // enough to make the result F64.
  const std::vector<Case> cases = {
      {"U64 below 2^63 - 1 with I64",
       {{ColumnType::U64, {V::u64(5), V::u64(7)}}, {ColumnType::I64, {V::i64(-3), V::i64(4)}}},
       ColumnType::I64, {"5", "7", "-3", "4"}},
      {"U64 reaching 2^63 - 1 with non-negative I64",
       {{ColumnType::U64, {V::u64(5), V::u64(I64_MAX)}}, {ColumnType::I64, {V::i64(0), V::i64(4)}}},
       ColumnType::U64, {"5", "9223372036854775807", "0", "4"}},
      {"U64 above 2^63 with negative I64",
       {{ColumnType::U64, {V::u64(I64_MAX + 1)}}, {ColumnType::I64, {V::i64(-1)}}},
       ColumnType::F64, {"9.223372036854776e+18", "-1"}},
      {"any F64 input",
       {{ColumnType::I64, {V::i64(1)}}, {ColumnType::F64, {V::f64(0.5)}}, {ColumnType::U64, {V::u64(2)}}},
       ColumnType::F64, {"1", "0.5", "2"}},
      {"one type", {{ColumnType::U64, {V::u64(3)}}, {ColumnType::U64, {V::u64(4)}}}, ColumnType::U64, {"3", "4"}},
  };
  for (const Case& c : cases) {
    Readers readers;
    for (const NumericInput& input : c.inputs) readers.push_back(open_reader(numeric_file(input)));
    const auto merged = merge_to_bytes(readers, {}, StackMergeOrder::stack(readers));
    ASSERT_TRUE(merged.has_value()) << c.name << ": " << merged.error().to_string();
    const ReadFile file = read_file(*merged);
    // One column in total shows that the inputs' numerical types were joined under the name \"n\"
    // and not kept side by side.
    ASSERT_EQ(file.size(), 1u) << c.name;
    EXPECT_EQ(file.begin()->first, (std::pair<std::string, ColumnType>{"n", c.expected})) << c.name;
    std::vector<std::string> values;
    // The order is stacked, so joining the rows end to end lists the values of input 0, then input
    // 1 and so on. Row boundaries are lost here; this check is about values and their order.
    for (const auto& row : file.begin()->second.rows) values.insert(values.end(), row.begin(), row.end());
    EXPECT_EQ(values, c.values) << c.name;
  }
}

TEST(MergeColumnar, ColumnsByNameThenCategoryAndRequiredColumnsWithoutInput) {
  ColumnarWriter a;
  a.record_numerical(0, "a", NumericalValue::i64(-1));
  a.record_str(1, "z", "zed");
  ColumnarWriter b;
  b.record_str(0, "a", "text");
  b.record_bool(1, "b", true);
  Readers readers{open_reader(write_file(a, 2)), open_reader(write_file(b, 3))};
  // \"m\" occurs in no input and must be created. \"a\" as I64 already comes from the first input,
  // so requiring it must not add a second column.
  const Required required = {{"m", ColumnType::DateTime}, {"a", ColumnType::I64}};
  const auto merged = merge_to_bytes(readers, required, StackMergeOrder::stack(readers));
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  const auto reader = open_reader(*merged);
  EXPECT_EQ(reader->num_docs(), 5u);
  // The keys are taken from the reader's own iteration because read_file collects columns in a
  // sorted map, which would hide a wrong order in the file.
  auto columns = reader->iter_columns();
  ASSERT_TRUE(columns.has_value());
  std::vector<std::pair<std::string, ColumnType>> keys;
  for (const auto& [name, handle] : *columns) keys.emplace_back(name, handle.column_type());
  const std::vector<std::pair<std::string, ColumnType>> expected_keys = {
      {"a", ColumnType::I64}, {"a", ColumnType::Str}, {"b", ColumnType::Bool}, {"m", ColumnType::DateTime},
      {"z", ColumnType::Str}};
  EXPECT_EQ(keys, expected_keys);
  const ReadFile file = read_file(*merged);
  const ReadColumn& absent = file.at({"m", ColumnType::DateTime});
  // A required column that no input has still covers all 2 + 3 merged rows, each without a value,
  // and so reads as Optional, not Full.
  EXPECT_EQ(absent.rows, std::vector<std::vector<std::string>>(5));
  EXPECT_EQ(absent.cardinality, Cardinality::Optional);
  // The second input starts at merged row 2. Its row 0 with \"text\" lands in row 2, and its row 1
  // with true lands in row 3.
  EXPECT_EQ(file.at({"a", ColumnType::Str}).rows,
            (std::vector<std::vector<std::string>>{{}, {}, {"text"}, {}, {}}));
  EXPECT_EQ(file.at({"b", ColumnType::Bool}).rows,
            (std::vector<std::vector<std::string>>{{}, {}, {}, {"true"}, {}}));
}

TEST(MergeColumnar, InputsWhoseValuesAreAllDeletedPlayNoPart) {
  // Input 0: a huge U64 in row 0 (deleted) and a Str only in deleted rows;
  // input 1: a negative I64. Without input 0's value the output is I64,
  // and no input keeps a Str value.
  ColumnarWriter a;
  a.record_column_type("n", ColumnType::U64, false);
  a.record_numerical(0, "n", NumericalValue::u64(1ull << 63));
  a.record_str(0, "s", "gone");
  a.record_str(2, "s", "gone too");
  ColumnarWriter b;
  b.record_numerical(0, "n", NumericalValue::i64(-2));
  Readers readers{open_reader(write_file(a, 3)), open_reader(write_file(b, 1))};
  // The alive set keeps just row 1 of input 0, a row with neither an \"n\" nor an \"s\" value. The
  // address list must agree with it, since naming a deleted row is an error. Merged row 0 is thus
  // empty and merged row 1 holds -2.
  const ShuffleMergeOrder order{{{0, 1}, {1, 0}}, {alive_set(3, {1}), std::nullopt}};
  const auto merged = merge_to_bytes(readers, {}, order);
  ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
  const ReadFile file = read_file(*merged);
  ASSERT_EQ(file.size(), 1u);
  // If the deleted 2^63 still counted, it would meet -2 and force F64, as in the numerical cases
  // above. I64 shows that the type is chosen from surviving values.
  EXPECT_EQ(file.begin()->first, (std::pair<std::string, ColumnType>{"n", ColumnType::I64}));
  EXPECT_EQ(file.begin()->second.rows, (std::vector<std::vector<std::string>>{{}, {"-2"}}));
  // Required, the Str column stays, empty.
  const auto required = merge_to_bytes(readers, {{"s", ColumnType::Str}}, order);
  ASSERT_TRUE(required.has_value());
  const ReadFile with_s = read_file(*required);
  // The dictionary must be empty too: terms used by deleted rows alone are not carried over. Both
  // merged rows remain, without values.
  EXPECT_TRUE(with_s.at({"s", ColumnType::Str}).terms.empty());
  EXPECT_EQ(with_s.at({"s", ColumnType::Str}).rows, std::vector<std::vector<std::string>>(2));
}

// A sink that takes `room` bytes, then fails.
class FailingSink final : public Write {
 public:
  explicit FailingSink(std::size_t room) : room_(room) {}
  [[nodiscard]] IoResult<std::size_t> write(std::span<const std::uint8_t> bytes) override {
    // A write is taken whole or refused whole. Checking before the subtraction keeps the unsigned
    // room_ from wrapping, and a refusal changes neither counter, so written_ stays within the
    // initial room.
    if (bytes.size() > room_) return quorvex::make_error(IoError(quorvex::IoErrorKind::Other, "disk full"));
    room_ -= bytes.size();
    written_ += bytes.size();
    return bytes.size();
  }
  [[nodiscard]] IoResult<void> flush() override { return {}; }
  std::size_t written_ = 0;

 private:
  std::size_t room_;
};

TEST(MergeColumnar, ErrorsAreInvalidInputWithTheirTexts) {
  ColumnarWriter negative;
  negative.record_numerical(0, "n", NumericalValue::i64(-4));
  ColumnarWriter flag;
  flag.record_bool(0, "n", true);
  const Bytes negative_file = write_file(negative, 1);
  Readers readers{open_reader(negative_file), open_reader(write_file(flag, 1))};
  struct Case {
    std::string name;
    Required required;
    std::optional<ShuffleMergeOrder> order;
    std::string message;
  };
  // Both inputs have one row, so (1, 1) is past the end of input 1 and (2, 0) names a third input
  // that does not exist. Address (1, 0) does exist, but the empty alive set marks it deleted,
  // which gives a different message. U64 and I64 clash as required types because both are
  // numerical.
  const std::vector<Case> cases = {
      {"two required types of one category",
       {{"n", ColumnType::U64}, {"n", ColumnType::I64}},
       std::nullopt,
       "Required column conflicts with another required column of the same type category."},
      {"the same required type twice is fine, a negative value under U64 is not",
       {{"n", ColumnType::U64}, {"n", ColumnType::U64}},
       std::nullopt,
       ""},
      {"a row address beyond its input", {}, ShuffleMergeOrder{{{0, 0}, {1, 1}}, {std::nullopt, std::nullopt}},
       "Row address (1, 1) names no row of the merged inputs"},
      {"a row address naming no input", {}, ShuffleMergeOrder{{{2, 0}}, {std::nullopt, std::nullopt}},
       "Row address (2, 0) names no row of the merged inputs"},
      {"a row address naming a deleted row", {}, ShuffleMergeOrder{{{0, 0}, {1, 0}}, {std::nullopt, alive_set(1, {})}},
       "Row address (1, 0) names a deleted row"},
  };
  for (const Case& c : cases) {
    VecSink sink;
    const MergeRowOrder order = c.order ? MergeRowOrder(*c.order) : MergeRowOrder(StackMergeOrder::stack(readers));
    const auto merged = merge_columnar(readers, c.required, order, sink);
    ASSERT_FALSE(merged.has_value()) << c.name;
    EXPECT_EQ(merged.error().kind(), quorvex::IoErrorKind::InvalidInput) << c.name;
    EXPECT_EQ(merged.error().message(), c.message) << c.name;
    // Each of these is found before the first byte is written.
    EXPECT_TRUE(sink.take().empty()) << c.name;
  }
  // The inputs have the counts {1, 1}. The list {1} is one input short, while {1, 2} has the right
  // length but a wrong count for input 1; both must be refused before output starts.
  for (const auto& counts : {std::vector<std::uint32_t>{1}, std::vector<std::uint32_t>{1, 2}}) {
    VecSink sink;
    const auto merged = merge_columnar(readers, {}, StackMergeOrder::from_row_counts(counts), sink);
    ASSERT_FALSE(merged.has_value());
    EXPECT_EQ(merged.error().message(), "Stacked merge order does not match the inputs' row counts");
    EXPECT_TRUE(sink.take().empty());
  }
  // Bool is no number: nothing turns it into text.
  auto flag_column = open_reader(write_file(flag, 1))->read_columns("n");
  ASSERT_TRUE(flag_column.has_value());
  auto opened = flag_column->at(0).open();
  ASSERT_TRUE(opened.has_value());
  const auto coerced = coerce_column(ColumnType::Str, *opened);
  ASSERT_FALSE(coerced.has_value());
  EXPECT_EQ(coerced.error().kind(), quorvex::IoErrorKind::InvalidInput);
  EXPECT_EQ(coerced.error().message(), "Cannot coerce column of type `Bool` to `Str`");
}

TEST(MergeColumnar, OutputErrorsEndTheMerge) {
  ColumnarWriter writer;
  for (std::uint32_t row = 0; row < 50; ++row) {
    writer.record_numerical(row, "n", NumericalValue::u64(row * 3));
    writer.record_str(row, "s", fmt::format("term{}", row % 7));
  }
  // The same writer is serialized twice, so the test relies on serialize leaving the recorded
  // values in place. A number column and a string column with seven distinct terms give the
  // failure different kinds of output to interrupt.
  Readers readers{open_reader(write_file(writer, 50)), open_reader(write_file(writer, 50))};
  const auto whole = merge_to_bytes(readers, {}, StackMergeOrder::stack(readers));
  ASSERT_TRUE(whole.has_value());
  // Each room is smaller than the complete file, so the merge can never succeed. Steps of 7 bytes
  // move the failure through the whole output without running a merge for every single byte.
  for (std::size_t room = 0; room < whole->size(); room += 7) {
    FailingSink sink(room);
    const auto merged = merge_columnar(readers, {}, StackMergeOrder::stack(readers), sink);
    ASSERT_FALSE(merged.has_value()) << room;
    EXPECT_EQ(merged.error().message(), "disk full") << room;
    EXPECT_LE(sink.written_, room);
  }
}

}  // namespace
}  // namespace tessary::columnar
