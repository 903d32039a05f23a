// Damaged columnar files: each named damage, in the footer, the directory
// or inside a column of each type, gives its InvalidData error, and every
// truncation or byte flip gives errors only, never a read outside the file
// (run under ASan+UBSan).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <string>
#include <vector>

#include "tessary/columnar/columnar_reader.h"
#include "tessary/columnar/columnar_serializer.h"
#include "tessary/columnar/columnar_writer.h"
#include "tessary/common/file_slice.h"
#include "tessary/common/writer.h"
#include "tessary/sstable/dictionary.h"
#include "tests/cpp/tessary/columnar/column_position.h"

namespace tessary::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One directory entry of a hand-made file. The key is raw bytes, so a test can leave out the
// separator or the type code, and the range may point outside the column data.
struct Entry {
  Bytes key;
  sstable::ByteRange range;
};

// Appends the low n bytes of the value, lowest byte first: put_le(out, 3, 4) adds 03 00 00 00. n
// may be at most 8, since a shift by 64 bits is undefined.
void put_le(Bytes& out, std::uint64_t value, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Column data, a directory of `entries` (keys increasing) and a footer.
Bytes make_file(const Bytes& column_data, const std::vector<Entry>& entries, std::uint32_t version = 2) {
  auto writer = sstable::Dictionary<sstable::RangeSSTable>::builder(VecSink());
  // The builder needs increasing keys, so the entries go in as given and their order is up to the
  // caller.
  for (const Entry& e : entries) EXPECT_TRUE(writer.insert(std::span<const std::uint8_t>(e.key), e.range).has_value());
  const Bytes directory = std::move(writer).finish()->take();
  Bytes file = column_data;
  file.insert(file.end(), directory.begin(), directory.end());
  // From here on comes the 20-byte footer: directory length (8), row count (4), version (4) and
  // magic (4). Tests patch it by distance from the end: the length starts at size - 20 and the
  // version at size - 8.
  put_le(file, directory.size(), 8);
  // The row count is fixed at 3, whatever the entries hold.
  put_le(file, 3, 4);
  put_le(file, version, 4);
  file.insert(file.end(), {0x02, 0x71, 0x77, 0x42});
  return file;
}

// Builds a directory key as the name, a 0x00 separator and the type code: key("a", 1) is 61 00 01.
Bytes key(std::string_view name, std::uint8_t code) {
  Bytes k(name.begin(), name.end());
  k.push_back(0);
  k.push_back(code);
  return k;
}

// Puts the kind in front of the message, so one string comparison checks both.
std::string describe(const IoError& error) {
  return (error.kind() == IoErrorKind::InvalidData ? "InvalidData: " : "other: ") + error.message();
}

// Opens the file, lists and opens every column; the first error, with
// whether it is InvalidData.
std::string first_error(const Bytes& file) {
  // The steps run in a fixed order: open, list, look up by name, open typed, open leniently. The
  // first failure returns, so an expected text also tells that the earlier steps accepted the
  // damage.
  auto reader = ColumnarReader::open(FileSlice::from_bytes(file));
  if (!reader) return describe(reader.error());
  auto columns = reader->iter_columns();
  if (!columns) return describe(columns.error());
  for (const auto& [name, handle] : *columns) {
    auto by_name = reader->read_columns(name);
    if (!by_name) return describe(by_name.error());
    auto opened = handle.open();
    if (!opened) return describe(opened.error());
    auto lenient = handle.open_u64_lenient();
    if (!lenient) return describe(lenient.error());
    // Every row and a range query, so that a bad index shows as a read
    // outside the bytes under the sanitizers.
    const Column<std::uint64_t>& column = **lenient;
    // The sum has no expected value; it gives the values read a use.
    std::uint64_t sum = 0;
    // A flipped row count may claim billions of rows; the files have 6.
    const std::uint32_t rows = std::min<std::uint32_t>(column.num_docs(), 64);
    for (std::uint32_t row = 0; row < rows; ++row) {
      for (std::uint64_t v : column.values_for_doc(row)) sum += v;
    }
    std::vector<std::uint32_t> docs;
    // The value range takes in every u64, so the row window alone limits the result. A document
    // counts once however many values it has, hence at most `rows` ids.
    column.get_docids_for_value_range({0, UINT64_MAX}, {0, rows}, docs);
    EXPECT_LE(docs.size(), rows);
    EXPECT_GE(sum, 0u);
  }
  // An empty string means that no step failed; undamaged files are checked against it before they
  // are damaged.
  return "";
}

// Rows 0, 1 and 2 hold 5, 7 and 9 in a column declared U64. NamedDamages patches fixed offsets of
// this file, so a change to the values or the name can move the bytes it aims at.
Bytes price_file() {
  ColumnarWriter writer;
  writer.record_column_type("price", ColumnType::U64, false);
  for (std::uint32_t row = 0; row < 3; ++row) writer.record_numerical(row, "price", NumericalValue::u64(5 + 2 * row));
  VecSink sink;
  EXPECT_TRUE(writer.serialize(3, sink).has_value());
  return sink.take();
}

TEST(ColumnarCorruption, NamedDamages) {
  const Bytes good = price_file();
  ASSERT_EQ(first_error(good), "");
  Bytes bad_magic = good;
  // Flips one bit of the last magic byte, 0x42 to 0x43.
  bad_magic.back() ^= 1;
  Bytes version_3 = good;
  // The low byte of the version, eight bytes before the end.
  version_3[version_3.size() - 8] = 3;
  Bytes long_directory = good;
  // The low byte of the directory length goes from 0x30 to 0xFF. That claims 255 bytes where 59
  // lie before the footer.
  long_directory[good.size() - 20] = 0xFF;
  Bytes long_index = good;
  // The column takes the first 11 bytes and its index length is the u32 at offset 7. With 0x40
  // there it claims 64 bytes of index, though 7 bytes come before it.
  long_index[7] = 0x40;  // the column's trailing index length
  // Two bytes cannot hold the four-byte length that ends a column.
  const Bytes short_column = {0x00, 0x00};
  // The last four bytes give an index length of 1, which uses up the single byte before them and
  // leaves the values empty.
  const Bytes one_codec_less = {0x00, 0x01, 0x00, 0x00, 0x00};

  // The 19-byte case is one byte short of a footer. The three key cases have the empty range {0,
  // 0}, so their errors must come from the key, with no column bytes to blame.
  const struct {
    const char* name;
    Bytes file;
    std::string error;
  } cases[] = {
      {"19 bytes", Bytes(good.end() - 19, good.end()),
       "InvalidData: columnar file shorter than its footer or directory"},
      {"other magic", bad_magic, "InvalidData: Invalid data"},
      {"version 3", version_3, "InvalidData: Invalid data"},
      {"directory length beyond the file", long_directory,
       "InvalidData: columnar file shorter than its footer or directory"},
      {"range outside the column data", make_file({}, {{key("a", 1), {0, 100}}}),
       "InvalidData: column range outside the column data"},
      {"column shorter than its trailing length", make_file(short_column, {{key("a", 1), {0, 2}}}),
       "InvalidData: column shorter than its trailing length"},
      {"stored index length beyond the column", long_index, "InvalidData: column index length beyond the column"},
      {"values without a codec byte", make_file(one_codec_less, {{key("a", 1), {0, 5}}}),
       "InvalidData: Failed to read codec type"},
      {"empty key", make_file({}, {{{}, {0, 0}}}), "InvalidData: Empty column name."},
      {"one-byte key", make_file({}, {{{0x01}, {0, 0}}}), "InvalidData: column key without its 0x00 separator"},
      {"unknown type code", make_file({}, {{key("a", 9), {0, 0}}}), "InvalidData: Unknown column code `9`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_error(c.file), c.error);
  }
}

TEST(ColumnarCorruption, VersionOneIsRead) {
  Bytes v1 = price_file();
  // Only the low byte of the version changes, so version 1 must read this file's unchanged column
  // and directory.
  v1[v1.size() - 8] = 1;
  auto reader = ColumnarReader::open(FileSlice::from_bytes(v1));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->format_version(), Version::V1);
  EXPECT_EQ(first_error(v1), "");
}

// A file with every column type and cardinality.
Bytes mixed_file() {
  ColumnarWriter writer;
  for (std::uint32_t row = 0; row < 6; ++row) {
    // Rows 1 and 4 get no value, which makes "n" an optional column with -2, 0, 1 and 3 in rows 0,
    // 2, 3 and 5.
    if (row % 3 != 1) writer.record_numerical(row, "n", NumericalValue::i64(static_cast<std::int64_t>(row) - 2));
    writer.record_numerical(row, "f", NumericalValue::f64(row * 0.5));
    writer.record_bool(row, "b", row % 2 == 0);
    // Two strings per row, this one and "all" below, make "s" multivalued.
    writer.record_str(row, "s", row % 2 == 0 ? "even" : "odd");
    writer.record_str(row, "s", "all");
    Ipv6Addr ip;
    // The largest value is 5 * 40 = 200, so it fits the octet without wrapping.
    ip.octets[15] = static_cast<std::uint8_t>(row * 40);
    if (row != 3) writer.record_ip_addr(row, "ip", ip);
    writer.record_datetime(row, "d", DateTime::from_timestamp_nanos(row * 1000));
  }
  VecSink sink;
  EXPECT_TRUE(writer.serialize(6, sink).has_value());
  return sink.take();
}

// Reads four bytes, lowest first. Each byte is widened before the shift, and the caller must make
// sure that at + 3 lies inside the bytes.
std::uint32_t u32_at(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{bytes[at + i]} << (8 * i);
  return value;
}

// Overwrites in place, so the file keeps its size and the other offsets stay valid.
void set_u32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Damages inside the columns of a file with every type and cardinality, each
// named by the part it breaks, with the error that must come of it.
TEST(ColumnarCorruption, DamagedColumnsGiveTheirErrors) {
  const Bytes good = mixed_file();
  ASSERT_EQ(first_error(good), "");
  auto reader = ColumnarReader::open(FileSlice::from_bytes(good));
  ASSERT_TRUE(reader.has_value());
  // A numeric column: column index, values, u32 index length. A string
  // column adds its dictionary before them and a u32 dictionary length.
  const auto damaged = [&](std::string_view name, ColumnType type, const std::function<void(Bytes&, std::size_t,
                                                                                             std::size_t)>& damage) {
    // Each case damages its own copy. The position is looked up in the undamaged bytes, which
    // `reader` is open on, so one damage cannot hide the column from the search.
    Bytes file = good;
    const auto [start, length] = testing::column_at(*reader, good, name, type);
    damage(file, start, length);
    return file;
  };
  // Holds for numeric columns, whose last four bytes are the index length. In a string column the
  // last four bytes are the dictionary length. Adding the result to the start gives the codec
  // byte, the first byte of the values.
  const auto index_length = [&](std::size_t start, std::size_t length) { return u32_at(good, start + length - 4); };
  const struct {
    const char* name;
    Bytes file;
    std::string error;
  } cases[] = {
      {"cardinality code 3 of an optional column",
       damaged("n", ColumnType::I64, [](Bytes& f, std::size_t start, std::size_t) { f[start] = 3; }),
       "InvalidData: Invalid data"},
      {"cardinality code 255 of a full column",
       damaged("f", ColumnType::F64, [](Bytes& f, std::size_t start, std::size_t) { f[start] = 0xFF; }),
       "InvalidData: Invalid data"},
      {"unknown codec of a column's values",
       damaged("d", ColumnType::DateTime,
               [&](Bytes& f, std::size_t start, std::size_t length) { f[start + index_length(start, length)] = 9; }),
       "InvalidData: Failed to read codec type"},
      {"index length beyond the column",
       damaged("b", ColumnType::Bool,
               [](Bytes& f, std::size_t start, std::size_t length) { set_u32(f, start + length - 4, 0xFFFF); }),
       "InvalidData: column index length beyond the column"},
      {"index length beyond an IP column",
       damaged("ip", ColumnType::IpAddr,
               [](Bytes& f, std::size_t start, std::size_t length) { set_u32(f, start + length - 4, 0xFFFF); }),
       "InvalidData: column index length beyond the column"},
      {"dictionary length beyond a string column",
       damaged("s", ColumnType::Str,
               [](Bytes& f, std::size_t start, std::size_t length) { set_u32(f, start + length - 4, 0xFFFF); }),
       "InvalidData: dictionary length beyond the column"},
      {"cardinality code 3 of a string column",
       damaged("s", ColumnType::Str,
               [](Bytes& f, std::size_t start, std::size_t length) {
                 // The dictionary comes first in a string column, so its length, taken from the
                 // last four bytes, leads past it to the cardinality byte.
                 f[start + u32_at(f, start + length - 4)] = 3;
               }),
       "InvalidData: Invalid data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_error(c.file), c.error);
  }
}

TEST(ColumnarCorruption, TruncationsAndByteFlipsGiveErrorsOnly) {
  for (const Bytes& file : {price_file(), mixed_file()}) {
    ASSERT_EQ(first_error(file), "");
    // Every proper prefix is tried, the empty one included. Since the footer stands at the end,
    // each cut loses part of it and must give an error.
    for (std::size_t len = 0; len < file.size(); ++len) {
      SCOPED_TRACE(len);
      EXPECT_NE(first_error(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(len))), "");
    }
    for (std::size_t i = 0; i < file.size(); ++i) {
      // The three masks change the lowest bit, the highest bit and all bits of a byte.
      for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
        SCOPED_TRACE(i);
        Bytes damaged = file;
        damaged[i] ^= flip;
        // No error is demanded here: a flip inside packed values may leave a well-formed file with
        // other numbers. What must hold is that nothing throws, so damage may not surface as an
        // InvariantViolation.
        EXPECT_NO_THROW((void)first_error(damaged));
      }
    }
  }
}

}  // namespace
}  // namespace tessary::columnar
