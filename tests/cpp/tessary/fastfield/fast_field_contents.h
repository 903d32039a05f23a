// What a fast-field file holds, in a form tests compare: every column (name
// and type) with each document's values rendered as text, in stored order.
//   U64 "5", I64 "-3", F64 the shortest round-trip digits, Bool "0"/"1",
//   DateTime the nanoseconds, IpAddr the address text, Str the term,
//   Bytes the term's bytes in hex.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tessary/columnar/columnar_reader.h"
#include "tessary/src/fastfield/fast_field_readers.h"

namespace tessary::fastfield::testing {

using ColumnKey = std::pair<std::string, columnar::ColumnType>;
using DocValues = std::vector<std::vector<std::string>>;
using Contents = std::map<ColumnKey, DocValues>;

inline std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

inline std::string render(std::uint64_t v) { return std::to_string(v); }
inline std::string render(std::int64_t v) { return std::to_string(v); }
inline std::string render(double v) { return fmt::format("{}", v); }
inline std::string render(bool v) { return v ? "1" : "0"; }
inline std::string render(DateTime v) { return std::to_string(v.into_timestamp_nanos()); }
inline std::string render(const Ipv6Addr& v) { return v.to_string(); }

template <class T>
DocValues typed_values(const columnar::Column<T>& column, std::uint32_t num_docs) {
  DocValues out(num_docs);
  for (std::uint32_t doc = 0; doc < num_docs; ++doc) {
    for (const T& v : column.values_for_doc(doc)) out[doc].push_back(render(v));
  }
  return out;
}

inline DocValues term_values(const columnar::BytesColumn& column, std::uint32_t num_docs, bool as_hex) {
  std::vector<std::string> terms;
  auto stream = column.dictionary->stream();
  EXPECT_TRUE(stream.has_value());
  if (!stream) return {};
  while (stream->advance()) {
    const auto key = stream->key();
    terms.push_back(as_hex ? hex(key) : std::string(reinterpret_cast<const char*>(key.data()), key.size()));
  }
  DocValues out(num_docs);
  for (std::uint32_t doc = 0; doc < num_docs; ++doc) {
    for (std::uint64_t ord : column.term_ord_column.values_for_doc(doc)) {
      out[doc].push_back(ord < terms.size() ? terms[ord] : "<ordinal beyond the dictionary>");
    }
  }
  return out;
}

inline DocValues column_values(const columnar::DynamicColumn& column, std::uint32_t num_docs) {
  return std::visit(
      [&](const auto& c) -> DocValues {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, columnar::BytesColumn>) {
          return term_values(c, num_docs, true);
        } else if constexpr (std::is_same_v<C, columnar::StrColumn>) {
          return term_values(c.bytes_column, num_docs, false);
        } else {
          return typed_values(c, num_docs);
        }
      },
      column.get());
}

// Every column of the file; a failure is reported and gives what was read.
inline Contents read_contents(const FastFieldReaders& readers) {
  Contents out;
  const std::uint32_t num_docs = readers.columnar()->num_docs();
  auto columns = readers.columnar()->iter_columns();
  EXPECT_TRUE(columns.has_value());
  if (!columns) return out;
  for (const auto& [name, handle] : *columns) {
    auto column = handle.open();
    EXPECT_TRUE(column.has_value()) << name;
    if (column) out[{name, handle.column_type()}] = column_values(*column, num_docs);
  }
  return out;
}

}  // namespace tessary::fastfield::testing
