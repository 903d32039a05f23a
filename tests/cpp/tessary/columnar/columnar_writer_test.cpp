// The columnar writer: operation logs, type inference, cardinality, memory
// count, and the file bytes pinned against the worked examples of
// docs/format/tessary_columnar.md.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tessary/columnar/column_operation.h"
#include "tessary/columnar/column_writers.h"
#include "tessary/columnar/columnar_reader.h"
#include "tessary/columnar/columnar_writer.h"
#include "tessary/common/file_slice.h"
#include "tessary/common/writer.h"

namespace tessary::columnar {
namespace {

using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;

// The log of a writer lies in the arena it recorded into, so the same arena must be passed here.
Bytes log_of(const ColumnWriter& writer, const MemoryArena& arena) {
  Bytes bytes;
  writer.operation_bytes(arena, bytes);
  return bytes;
}

// Serializes into memory and returns the bytes. The row count is the caller's, so rows after the
// last value can be counted in.
Bytes file_of(ColumnarWriter& writer, std::uint32_t num_docs) {
  VecSink sink;
  const auto written = writer.serialize(num_docs, sink);
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  return sink.take();
}

TEST(ColumnOperationGolden, LogBytes) {
  MemoryArena arena;
  NumericalColumnWriter column;
  column.record_numerical_value(0, NumericalValue::u64(5), arena);
  column.record_numerical_value(0, NumericalValue::u64(300), arena);
  column.record_numerical_value(2, NumericalValue::u64(0), arena);
  // A row starts with a byte count and the row number, zero bytes dropped: 00 for row 0, 01 02 for
  // row 2. A value starts with 0x40 plus its payload length, then a type byte and the number,
  // lowest byte first: 300 is 43 01 2C 01. The second value of row 0 adds no row mark, and U64 0
  // is just its type, 41 01.
  EXPECT_THAT(log_of(column.column_writer, arena),
              ElementsAreArray<std::uint8_t>({0x00, 0x42, 0x01, 0x05, 0x43, 0x01, 0x2C, 0x01, 0x01, 0x02, 0x41, 0x01}));
  EXPECT_EQ(column.numerical_type(), NumericalType::I64);

  // The type byte is 0 for I64, 1 for U64 and 2 for F64. I64 -1 is stored as the number 1, so it
  // needs one byte and not eight. F64 1.5 keeps all eight bytes, hence 0x49 for a payload of nine.
  // Booleans and ids have no type byte, so id 0 is the single byte 40.
  const struct {
    MiniBuffer op;
    Bytes bytes;
  } cases[] = {
      {encode_value(NumericalValue::i64(-1)), {0x42, 0x00, 0x01}},
      {encode_value(NumericalValue::i64(0)), {0x41, 0x00}},
      {encode_value(NumericalValue::f64(1.5)), {0x49, 0x02, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {encode_value(true), {0x41, 0x01}},
      {encode_unordered_id(0), {0x40}},
      {encode_unordered_id(0x1234), {0x42, 0x34, 0x12}},
      {encode_new_doc(0), {0x00}},
      {encode_new_doc(0xFFFFFFFF), {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) EXPECT_THAT(Bytes(c.op.bytes().begin(), c.op.bytes().end()), ElementsAreArray(c.bytes));
}

TEST(ColumnOperation, EveryValueReadsBack) {
  // The ends of each integer type, the one zero with a sign and a large double: values that a
  // lossy length or sign coding would change.
  const NumericalValue values[] = {NumericalValue::i64(INT64_MIN), NumericalValue::i64(-1), NumericalValue::i64(INT64_MAX),
                                   NumericalValue::u64(0), NumericalValue::u64(UINT64_MAX), NumericalValue::f64(-0.0),
                                   NumericalValue::f64(1e300)};
  for (const NumericalValue& v : values) {
    const MiniBuffer op = encode_value(v);
    ColumnOperationReader reader(op.bytes());
    ASSERT_TRUE(reader.advance());
    // Compared through the text form; == on doubles would take -0.0 and 0.0 as equal.
    EXPECT_EQ(reader.numerical_value().debug_string(), v.debug_string());
    EXPECT_FALSE(reader.advance());
  }
  Ipv6Addr addr;
  // Gives 0x00, 0x11 and so on up to 15 * 17 = 0xFF: sixteen different bytes, so a swapped or lost
  // one shows.
  for (int i = 0; i < 16; ++i) addr.octets[i] = static_cast<std::uint8_t>(i * 17);
  const MiniBuffer op = encode_value(addr);
  ColumnOperationReader reader(op.bytes());
  ASSERT_TRUE(reader.advance());
  EXPECT_EQ(reader.ip_value(), addr);
}

TEST(ColumnOperation, ABadMetadataByteIsAnInvariant) {
  // Row marks begin at 0x00 and values at 0x40; 0x80 is neither, so advance itself throws.
  const Bytes bad = {0x80};
  ColumnOperationReader reader(bad);
  EXPECT_THROW((void)reader.advance(), quorvex::InvariantViolation);
  // The metadata byte is valid here, so advance succeeds. The type byte 3 is looked at only when
  // the value is asked for, and the throw comes there.
  const Bytes numeric_type_3 = {0x42, 0x03, 0x01};
  ColumnOperationReader typed(numeric_type_3);
  ASSERT_TRUE(typed.advance());
  EXPECT_THROW((void)typed.numerical_value(), quorvex::InvariantViolation);
}

TEST(ColumnWriter, CardinalityFromTheRows) {
  // "rows 0 1 of 3" is optional only because of num_docs: nothing in the log tells that row 2 is
  // missing. For the same reason an empty column is Optional with 3 documents and Full with none.
  const struct {
    const char* name;
    std::vector<std::uint32_t> rows;
    std::uint32_t num_docs;
    Cardinality expected;
  } cases[] = {
      {"rows 0 1 2 of 3", {0, 1, 2}, 3, Cardinality::Full},
      {"rows 0 2 of 3", {0, 2}, 3, Cardinality::Optional},
      {"rows 0 1 of 3", {0, 1}, 3, Cardinality::Optional},
      {"row 1 twice", {0, 1, 1, 2}, 3, Cardinality::Multivalued},
      {"a lower row joins the last", {0, 2, 1}, 3, Cardinality::Multivalued},
      {"nothing, 3 docs", {}, 3, Cardinality::Optional},
      {"nothing, 0 docs", {}, 0, Cardinality::Full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryArena arena;
    ColumnWriter writer;
    for (std::uint32_t row : c.rows) writer.record(row, true, arena);
    EXPECT_EQ(writer.get_cardinality(c.num_docs), c.expected);
  }
  // The lower row adds no NewDoc: its value joins row 2.
  MemoryArena arena;
  ColumnWriter writer;
  for (std::uint32_t row : {0u, 2u, 1u}) writer.record(row, true, arena);
  EXPECT_THAT(log_of(writer, arena), ElementsAreArray<std::uint8_t>({0x00, 0x41, 0x01, 0x01, 0x02, 0x41, 0x01, 0x41, 0x01}));
}

TEST(NumericalColumnWriter, TypeInference) {
  // An int64 holds 2^63 - 1, yet that value already makes the column U64; the largest U64 value
  // that stays I64 is one below. A negative value together with 2^63 fits neither integer type and
  // gives F64. A double stays F64 even when it is whole, like 2.0.
  const std::uint64_t I64_MAX = static_cast<std::uint64_t>(INT64_MAX);
  const struct {
    const char* name;
    std::vector<NumericalValue> values;
    NumericalType expected;
  } cases[] = {
      {"U64 1 and 2", {NumericalValue::u64(1), NumericalValue::u64(2)}, NumericalType::I64},
      {"U64 2^63 - 2", {NumericalValue::u64(I64_MAX - 1)}, NumericalType::I64},
      {"U64 2^63 - 1", {NumericalValue::u64(I64_MAX)}, NumericalType::U64},
      {"I64 -1 and U64 2^63", {NumericalValue::i64(-1), NumericalValue::u64(I64_MAX + 1)}, NumericalType::F64},
      {"F64 2.0", {NumericalValue::f64(2.0)}, NumericalType::F64},
      {"I64 -5", {NumericalValue::i64(-5)}, NumericalType::I64},
      {"nothing", {}, NumericalType::I64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryArena arena;
    NumericalColumnWriter writer;
    for (const auto& v : c.values) writer.record_numerical_value(0, v, arena);
    EXPECT_EQ(writer.numerical_type(), c.expected);
  }
}

TEST(NumericalColumnWriter, ADeclaredTypeStaysAndConvertsOnlyExactValues) {
  MemoryArena arena;
  NumericalColumnWriter writer;
  // The type has to be declared before values are recorded; the end of this test shows the throw
  // otherwise.
  writer.force_numerical_type(NumericalType::U64);
  writer.record_numerical_value(0, NumericalValue::u64(1), arena);
  writer.record_numerical_value(1, NumericalValue::i64(2), arena);    // exact: U64 2
  writer.record_numerical_value(2, NumericalValue::i64(-3), arena);   // dropped
  writer.record_numerical_value(3, NumericalValue::f64(4.0), arena);  // exact: U64 4
  writer.record_numerical_value(4, NumericalValue::f64(4.5), arena);  // dropped
  EXPECT_EQ(writer.numerical_type(), NumericalType::U64);
  // Values are converted before they are logged: the I64 2 and the F64 4.0 both carry the U64 type
  // byte 1. A dropped value leaves no row mark either, so the log goes from row 1 straight to row
  // 3, and rows 2 and 4 read as empty.
  EXPECT_THAT(log_of(writer.column_writer, arena),
              ElementsAreArray<std::uint8_t>({0x00, 0x42, 0x01, 0x01, 0x01, 0x01, 0x42, 0x01, 0x02, 0x01, 0x03, 0x42,
                                              0x01, 0x04}));

  // The -1 is already in the log as an I64, so declaring U64 now must throw.
  NumericalColumnWriter used;
  used.record_numerical_value(0, NumericalValue::i64(-1), arena);
  EXPECT_THROW(used.force_numerical_type(NumericalType::U64), quorvex::InvariantViolation);
}

TEST(ColumnarWriter, EmptyWriterMemUsage) {
  ColumnarWriter writer;
  // The count is pinned to the byte, so a change to what a new writer sets up shows here.
  EXPECT_EQ(writer.mem_usage(), 7'340'224u);
  writer.record_str(0, "s", "a");
  // One dictionary's 4-slot table more.
  EXPECT_EQ(writer.mem_usage(), 7'340'224u + 32);
}

// Numerical values over more names than the writer keeps at hand, whose
// short-cuts collide, interleaved and from one reused name buffer, each
// land in their own column.
void set_name(std::string& name, std::uint32_t c) {
  // Rewrites the buffer in place: 0 gives "c0", 1 "cx1", 2 "cxx2" and 3 "c3". The number at the
  // end keeps the names distinct, while the x's vary their length.
  name.assign("c");
  name.append(c % 3, 'x');
  name.append(std::to_string(c));
}

TEST(ColumnarWriter, ManyInterleavedNumericalColumns) {
  ColumnarWriter writer;
  std::mt19937 rng(8);
  constexpr std::uint32_t NAMES = 40;
  constexpr std::uint32_t ROWS = 300;
  // Indexed by column and then by row, with the values in the order of recording.
  std::vector<std::vector<std::vector<std::int64_t>>> model(NAMES, std::vector<std::vector<std::int64_t>>(ROWS));
  std::string name;  // one buffer for every name, as JSON paths come
  for (std::uint32_t row = 0; row < ROWS; ++row) {
    for (int k = 0; k < 6; ++k) {
      // Six draws from 40 names per row: the column changes nearly each time, and one row may hit
      // the same column twice. The 1800 draws are about 45 per name, so with this fixed seed each
      // name gets a column.
      const std::uint32_t c = rng() % NAMES;
      set_name(name, c);
      const auto v = static_cast<std::int64_t>(rng() % 1000) - 500;
      writer.record_numerical(row, name, NumericalValue::i64(v));
      model[c][row].push_back(v);
    }
  }
  const Bytes file = file_of(writer, ROWS);
  auto reader = ColumnarReader::open(FileSlice::from_bytes(file));
  ASSERT_TRUE(reader.has_value());
  for (std::uint32_t c = 0; c < NAMES; ++c) {
    set_name(name, c);
    auto handles = reader->read_columns(name);
    ASSERT_TRUE(handles.has_value());
    ASSERT_EQ(handles->size(), 1u) << name;
    auto column = (*handles)[0].open();
    ASSERT_TRUE(column.has_value());
    const auto* typed = column->get_if<Column<std::int64_t>>();
    ASSERT_NE(typed, nullptr) << name;
    // ASSERT stops at the first difference; the two loops make 12,000 comparisons.
    for (std::uint32_t row = 0; row < ROWS; ++row) ASSERT_EQ(typed->values_for_doc(row), model[c][row]) << name << " " << row;
  }
}

TEST(ColumnarWriter, DictionaryIdsInOrderOfFirstAppearance) {
  MemoryArena arena;
  // Both dictionaries keep their terms in one arena, yet each counts its ids from 0.
  std::vector<DictionaryBuilder> dictionaries(2);
  const auto id = [&](std::size_t d, std::string_view term) {
    return dictionaries[d].get_or_allocate_id(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(term.data()), term.size()), arena);
  };
  // "b" gets 0 because it comes first, though it sorts after "a". These ids say nothing about term
  // order.
  EXPECT_EQ(id(0, "b"), 0u);
  EXPECT_EQ(id(0, "a"), 1u);
  EXPECT_EQ(id(0, "b"), 0u);
  EXPECT_EQ(id(1, "a"), 0u);  // another column numbers its own terms
  // Terms are cut to 65,535 bytes. The 70,000-byte term and its first 65,535 bytes therefore share
  // id 2, while a prefix one byte shorter is a term of its own.
  const std::string long_term(70'000, 'x');
  EXPECT_EQ(id(0, long_term), 2u);
  EXPECT_EQ(id(0, long_term.substr(0, 65'535)), 2u);
  EXPECT_EQ(id(0, long_term.substr(0, 65'534)), 3u);
}

TEST(ColumnarFileGolden, EmptyFileIs52Bytes) {
  ColumnarWriter writer;
  // No column data at all: a 32-byte directory (0x20) and the 20-byte footer. The row count 5 is
  // kept in the footer even though no column was recorded.
  EXPECT_THAT(file_of(writer, 5),
              ElementsAreArray<std::uint8_t>({0x00, 0x00, 0x00, 0x00,                          // end of blocks
                                              0, 0, 0, 0, 0, 0, 0, 0,                          // index length
                                              0x04, 0, 0, 0, 0, 0, 0, 0,                       // index offset
                                              0, 0, 0, 0, 0, 0, 0, 0,                          // 0 keys
                                              0x03, 0, 0, 0,                                   // table version
                                              0x20, 0, 0, 0, 0, 0, 0, 0,                       // directory length
                                              0x05, 0, 0, 0, 0x02, 0, 0, 0, 0x02, 0x71, 0x77, 0x42}));
}

TEST(ColumnarFileGolden, PriceFileIs79Bytes) {
  ColumnarWriter writer;
  // Without the declaration 5, 7 and 9 would be inferred as I64, and both the key's type code and
  // the stored numbers would differ.
  writer.record_column_type("price", ColumnType::U64, false);
  writer.record_numerical(0, "price", NumericalValue::u64(5));
  writer.record_numerical(1, "price", NumericalValue::u64(7));
  writer.record_numerical(2, "price", NumericalValue::u64(9));
  // In the column the 0x24 holds the packed values. The minimum 5 is 0x85 and the common step 2 is
  // 0x82, each with the top bit set to end the number. What remains is 0, 1, 2 at two bits each,
  // lowest first: 0 + (1 << 2) + (2 << 4) = 0x24. The next 0x82 is the largest of these and 0x83
  // the row count.
  EXPECT_THAT(file_of(writer, 3),
              ElementsAreArray<std::uint8_t>({
                  0x00, 0x00, 0x85, 0x82, 0x82, 0x83, 0x24, 0x01, 0x00, 0x00, 0x00,   // the column
                  0x0C, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0B,                     // block header
                  0x70, 0x70, 0x72, 0x69, 0x63, 0x65, 0x00, 0x01,                     // key
                  0x00, 0x00, 0x00, 0x00,                                             // end of blocks
                  0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0, 0, 0, 0, 0,                  // index
                  0x01, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0,                           // 1 key, version 3
                  0x30, 0, 0, 0, 0, 0, 0, 0, 0x03, 0, 0, 0, 0x02, 0, 0, 0, 0x02, 0x71, 0x77, 0x42,
              }));
}

// The column bytes of a one-column file: everything before the directory.
Bytes first_column(const Bytes& file) {
  // The directory length is the first field of the 20-byte footer, lowest byte first. The input
  // must be a whole file; a shorter one would be read outside its bounds.
  std::uint64_t directory_len = 0;
  for (int i = 0; i < 8; ++i) directory_len |= std::uint64_t{file[file.size() - 20 + i]} << (8 * i);
  // For the price file this is 79 - 20 - 48 = 11 bytes.
  return Bytes(file.begin(), file.end() - 20 - static_cast<std::ptrdiff_t>(directory_len));
}

TEST(ColumnarFileGolden, StrColumnIs56Bytes) {
  ColumnarWriter writer;
  writer.record_str(0, "s", "b");
  writer.record_str(1, "s", "a");
  writer.record_str(2, "s", "b");
  // The parts add up to 41 bytes of dictionary, 1 of index, 6 of values and two u32 lengths. The
  // dictionary is sorted, so "b", recorded first, has ordinal 1; rows 1, 0, 1 at one bit each,
  // lowest first, give 0x05. The last length, 0x29, is the 41 bytes of the dictionary.
  EXPECT_THAT(first_column(file_of(writer, 3)),
              ElementsAreArray<std::uint8_t>({
                  0x05, 0x00, 0x00, 0x00, 0x00, 0x10, 0x61, 0x10, 0x62,        // dictionary block
                  0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,                // end, index length
                  0x0D, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0,          // index offset, 2 keys
                  0x03, 0, 0, 0,                                                 // table version
                  0x00,                                                          // Full
                  0x00, 0x80, 0x81, 0x81, 0x83, 0x05,                            // ordinals 1 0 1
                  0x01, 0x00, 0x00, 0x00, 0x29, 0x00, 0x00, 0x00,
              }));
}

TEST(ColumnarFileGolden, DeclaredEmptyColumnIs13Bytes) {
  ColumnarWriter writer;
  writer.record_column_type("n", ColumnType::I64, false);
  // Three documents without values make the column optional: its index takes 4 bytes, as the
  // trailing length says, and holds the row count as 0x83. The values are a codec byte and four
  // numbers, with a step of 1 and a row count of 0.
  EXPECT_THAT(first_column(file_of(writer, 3)),
              ElementsAreArray<std::uint8_t>(
                  {0x01, 0x83, 0x00, 0x00, 0x00, 0x80, 0x81, 0x80, 0x80, 0x04, 0x00, 0x00, 0x00}));
  ColumnarWriter no_docs;
  no_docs.record_column_type("n", ColumnType::I64, false);
  // With no documents the column is Full, so its index shrinks to the one cardinality byte and the
  // column to 10 bytes.
  EXPECT_THAT(first_column(file_of(no_docs, 0)),
              ElementsAreArray<std::uint8_t>({0x00, 0x00, 0x80, 0x81, 0x80, 0x80, 0x01, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace tessary::columnar
