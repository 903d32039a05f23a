// Helpers of the columnar merge tests: files from a writer, alive sets, the
// old (V1) layout of a file, and a whole file read back as text cells.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessary/columnar/codec.h"
#include "tessary/columnar/columnar_reader.h"
#include "tessary/columnar/columnar_serializer.h"
#include "tessary/columnar/columnar_writer.h"
#include "tessary/columnar/merge_columnar.h"
#include "tessary/columnar/serialize_column.h"
#include "tessary/common/bitset.h"
#include "tests/cpp/tessary/columnar/test_util.h"

namespace tessary::columnar::testing {

using Readers = std::vector<std::shared_ptr<const ColumnarReader>>;
using Required = std::vector<std::pair<std::string, ColumnType>>;

// Helpers that return a value use EXPECT, since gtest's ASSERT macros return without a value and
// compile only in void functions. A failure is recorded, and the caller carries on.
inline Bytes write_file(ColumnarWriter& writer, std::uint32_t rows) {
  VecSink sink;
  EXPECT_TRUE(writer.serialize(rows, sink).has_value());
  return sink.take();
}

inline std::shared_ptr<const ColumnarReader> open_reader(const Bytes& bytes) {
  auto reader = ColumnarReader::open(FileSlice::from_bytes(bytes));
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a reader.
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  return std::make_shared<const ColumnarReader>(std::move(*reader));
}

// The listed rows are the ones kept; the others below max_value count as deleted. For example,
// alive_set(3, {1}) deletes rows 0 and 2. The set is built as a mutable BitSet, then serialized
// and reopened to get the read-only form that merge orders take.
inline ReadOnlyBitSet alive_set(std::uint32_t max_value, const std::vector<std::uint32_t>& rows) {
  BitSet bits = BitSet::with_max_value(max_value);
  for (const std::uint32_t row : rows) bits.insert(row);
  VecSink sink;
  EXPECT_TRUE(bits.serialize(sink).has_value());
  auto opened = ReadOnlyBitSet::open(OwnedBytes(sink.take()));
  EXPECT_TRUE(opened.has_value());
  return std::move(*opened);
}

inline IoResult<Bytes> merge_to_bytes(const Readers& readers, const Required& required, const MergeRowOrder& order) {
  VecSink sink;
  // On an error TRY returns it to the caller, and the bytes written so far are dropped together
  // with the local sink.
  TRY(merge_columnar(readers, required, order, sink));
  return sink.take();
}

inline std::uint32_t read_u32_at(const OwnedBytes& bytes, std::size_t at) {
  // The lowest byte comes first. Each byte is widened before its shift, because a plain uint8_t is
  // promoted to signed int and a shift by 24 could reach the sign bit. The caller must make sure
  // that four bytes exist from `at` on.
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

inline void append(Bytes& out, const OwnedBytes& bytes, std::size_t from, std::size_t to) {
  out.insert(out.end(), bytes.data() + from, bytes.data() + to);
}

// Inverse of read_u32_at: 0x0102 is appended as 02 01 00 00.
inline void append_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// [index][values][u32 index length] with a multivalued index rewritten in
// the old layout: one start offset per row, then the total.
inline Bytes index_and_values_to_v1(const OwnedBytes& bytes, std::uint32_t num_docs) {
  Bytes out;
  // The last four bytes hold the index length, so the values lie between index_len and end.
  const std::size_t end = bytes.len() - 4;
  const std::uint32_t index_len = read_u32_at(bytes, end);
  // The first byte is the cardinality. Other kinds of index are copied unchanged, including their
  // trailing length.
  if (bytes[0] != static_cast<std::uint8_t>(Cardinality::Multivalued)) {
    append(out, bytes, 0, bytes.len());
    return out;
  }
  auto index = open_column_index(bytes.slice(0, index_len), Version::V2);
  EXPECT_TRUE(index.has_value());
  // Rows with 2, 0 and 1 values give the starts 0, 2, 2, 3. There is one entry more than there are
  // rows, and a row without values repeats the previous start.
  std::vector<std::uint32_t> starts = {0};
  for (std::uint32_t row = 0; row < num_docs; ++row) {
    const U32Range range = index->value_row_ids(row);
    starts.push_back(starts.back() + (range.end - range.start));
  }
  out.push_back(static_cast<std::uint8_t>(Cardinality::Multivalued));
  const Bytes payload = serialize_values<std::uint32_t>(starts, U32_CODECS);
  out.insert(out.end(), payload.begin(), payload.end());
  // The new index length counts the cardinality byte and the payload, so it must be taken before
  // the values are appended. It generally differs from index_len, which still locates the values
  // in the source.
  const auto v1_index_len = static_cast<std::uint32_t>(out.size());
  append(out, bytes, index_len, end);
  append_u32(out, v1_index_len);
  return out;
}

// The same file in the old layout (format version 1).
inline Bytes to_v1(const Bytes& v2) {
  const auto reader = open_reader(v2);
  auto columns = reader->iter_columns();
  EXPECT_TRUE(columns.has_value());
  VecSink sink;
  ColumnarSerializer serializer(sink);
  for (const auto& [name, handle] : *columns) {
    auto bytes = handle.file_slice().read_bytes();
    EXPECT_TRUE(bytes.has_value());
    serializer.start_serialize_column(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()),
                                      handle.column_type());
    Bytes column;
    if (handle.column_type() == ColumnType::Str || handle.column_type() == ColumnType::Bytes) {
      // String and bytes columns wrap the common layout: dictionary first, then index and values
      // with their own length, then the dictionary length in the last four bytes. Those four bytes
      // are cut off before the inner part is converted and appended again afterwards; the
      // dictionary itself does not change.
      const std::uint32_t dictionary_len = read_u32_at(*bytes, bytes->len() - 4);
      append(column, *bytes, 0, dictionary_len);
      const Bytes rest = index_and_values_to_v1(bytes->slice(dictionary_len, bytes->len() - 4), reader->num_docs());
      column.insert(column.end(), rest.begin(), rest.end());
      append_u32(column, dictionary_len);
    } else {
      column = index_and_values_to_v1(*bytes, reader->num_docs());
    }
    EXPECT_TRUE(serializer.column_sink().write_all(column).has_value());
    EXPECT_TRUE(serializer.finalize_column().has_value());
  }
  EXPECT_TRUE(std::move(serializer).finalize(reader->num_docs()).has_value());
  Bytes out = sink.take();
  // The version byte sits eight bytes before the end and exists only once finalize has written the
  // end of the file, so it is changed last.
  out[out.size() - 8] = 1;
  return out;
}

inline std::string ip_text(const Ipv6Addr& ip) { return ip.to_string(); }

// One column read back: per row its values as text, and its dictionary.
struct ReadColumn {
  // Indexed by row number; a row without a value keeps an empty entry.
  std::vector<std::vector<std::string>> rows;
  // Filled for string and bytes columns alone, in dictionary order, so that a term's position is
  // its ordinal.
  std::vector<std::string> terms;
  Cardinality cardinality = Cardinality::Full;
  friend bool operator==(const ReadColumn&, const ReadColumn&) = default;
};
using ReadFile = std::map<std::pair<std::string, ColumnType>, ReadColumn>;

template <class T>
std::string cell_text(const T& v) {
  if constexpr (std::is_same_v<T, Ipv6Addr>) {
    return v.to_string();
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return std::to_string(v.into_timestamp_nanos());
  } else {
    // For a double this gives the shortest text that reads back as the same value, without a
    // trailing \".0\": 1.0 becomes \"1\" and 0.5 stays \"0.5\". Expected values in the tests are
    // written that way.
    return fmt::format("{}", v);
  }
}

inline ReadFile read_file(const Bytes& bytes) {
  ReadFile file;
  const auto reader = open_reader(bytes);
  auto columns = reader->iter_columns();
  EXPECT_TRUE(columns.has_value());
  for (const auto& [name, handle] : *columns) {
    auto column = handle.open();
    EXPECT_TRUE(column.has_value()) << name << ": " << column.error().to_string();
    // A column that fails to open has already been reported and is left out of the result, so the
    // remaining columns can still be read.
    if (!column) continue;
    ReadColumn& out = file[{name, handle.column_type()}];
    out.rows.resize(reader->num_docs());
    const auto read_typed = [&](const auto& typed) {
      out.cardinality = typed.get_cardinality();
      for (std::uint32_t row = 0; row < reader->num_docs(); ++row) {
        for (const auto& v : typed.values_for_doc(row)) out.rows[row].push_back(cell_text(v));
      }
    };
    // The dictionary is streamed completely before any row is read, because rows store term
    // ordinals that are looked up in out.terms. at() throws if an ordinal lies beyond the
    // dictionary.
    const auto read_bytes = [&](const BytesColumn& c) {
      auto stream = c.dictionary->stream();
      EXPECT_TRUE(stream.has_value());
      while (stream->advance()) out.terms.emplace_back(stream->key().begin(), stream->key().end());
      out.cardinality = c.term_ord_column.get_cardinality();
      for (std::uint32_t row = 0; row < reader->num_docs(); ++row) {
        for (const std::uint64_t ord : c.term_ord_column.values_for_doc(row)) {
          out.rows[row].push_back(out.terms.at(ord));
        }
      }
    };
    // String and bytes columns would yield ordinals if read like the others, so they take the path
    // through the dictionary. The string column does so through the bytes column it wraps.
    std::visit(
        [&](const auto& typed) {
          using C = std::decay_t<decltype(typed)>;
          if constexpr (std::is_same_v<C, BytesColumn>) {
            read_bytes(typed);
          } else if constexpr (std::is_same_v<C, StrColumn>) {
            read_bytes(typed.bytes_column);
          } else {
            read_typed(typed);
          }
        },
        column->get());
  }
  return file;
}

}  // namespace tessary::columnar::testing
