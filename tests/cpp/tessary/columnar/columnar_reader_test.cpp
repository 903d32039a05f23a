// The columnar reader: lookups by name, every column type read back against
// a model of random documents, range queries against brute force, and
// damaged files.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tessary/columnar/columnar_reader.h"
#include "tessary/columnar/columnar_writer.h"
#include "tessary/common/file_slice.h"
#include "tessary/common/writer.h"

namespace tessary::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Serializes into memory and hands back the bytes. num_docs comes from the caller because trailing
// rows without values leave nothing in the writer to count them by.
Bytes file_of(ColumnarWriter& writer, std::uint32_t num_docs) {
  VecSink sink;
  const auto written = writer.serialize(num_docs, sink);
  EXPECT_TRUE(written.has_value()) << written.error().to_string();
  return sink.take();
}

// Opens a reader on the bytes and moves it out of the result; the error text is built only when
// opening fails.
ColumnarReader open_reader(const Bytes& file) {
  auto reader = ColumnarReader::open(FileSlice::from_bytes(file));
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  return std::move(*reader);
}

// Keeps the order of the handles, so a comparison checks the order of the types as well as their
// presence.
std::vector<ColumnType> types_of(const std::vector<DynamicColumnHandle>& handles) {
  std::vector<ColumnType> types;
  for (const auto& h : handles) types.push_back(h.column_type());
  return types;
}

TEST(ColumnarReader, LookupsByName) {
  ColumnarWriter writer;
  writer.record_str(0, "a", "x");
  writer.record_numerical(0, "a", NumericalValue::i64(-3));
  writer.record_bool(1, "ab", true);
  writer.record_numerical(1, "a.b", NumericalValue::u64(4));
  // The explicit length 4 is needed: a view made from the bare literal would end at the NUL. 0x00
  // is the separator in directory keys, and the lookup of "n" below must not find this column
  // either.
  writer.record_bool(0, std::string_view("n\0ul", 4), true);  // leaves no trace
  const ColumnarReader reader = open_reader(file_of(writer, 2));
  EXPECT_EQ(reader.num_docs(), 2u);
  // I64 comes first although the string was recorded first: handles follow the order of the
  // directory, not of recording.
  EXPECT_EQ(types_of(*reader.read_columns("a")), (std::vector<ColumnType>{ColumnType::I64, ColumnType::Str}));
  EXPECT_EQ(types_of(*reader.read_columns("ab")), (std::vector<ColumnType>{ColumnType::Bool}));
  // An unknown name is an empty list and not an error.
  EXPECT_TRUE(reader.read_columns("missing")->empty());
  EXPECT_TRUE(reader.read_columns("n")->empty());

  std::vector<std::string> names;
  const auto columns = reader.iter_columns();
  for (const auto& [name, handle] : *columns) names.push_back(fmt::format("{}/{}", name, to_string(handle.column_type())));
  // Columns come in byte order of their keys: the 0x00 after "a" sorts before the '.' of "a.b",
  // and '.' (0x2E) before the 'b' of "ab". "a.b" shows as I64 because its U64 value 4 fits that
  // type.
  EXPECT_EQ(names, (std::vector<std::string>{"a/I64", "a/Str", "a.b/I64", "ab/Bool"}));

  // file_of takes an lvalue reference; dereferencing the unique_ptr gives one, and the writer
  // lives until the end of the full expression.
  const ColumnarReader empty = open_reader(file_of(*std::make_unique<ColumnarWriter>(), 0));
  EXPECT_TRUE(empty.read_columns("a")->empty());
  EXPECT_TRUE(empty.iter_columns()->empty());
}

TEST(ColumnarReader, IterColumnsDecodesNamesLossily) {
  ColumnarWriter writer;
  // 0xFF can never occur in UTF-8, so the listed name has U+FFFD in its place, the bytes EF BF BD.
  writer.record_bool(0, "ok\xFF", true);
  const ColumnarReader reader = open_reader(file_of(writer, 1));
  const auto columns = *reader.iter_columns();
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].first, "ok\xEF\xBF\xBD");
}

TEST(ColumnarReader, TypedColumnOperations) {
  ColumnarWriter writer;
  // Document 0 has two values, document 2 has one, and 1 and 3 have none. Document 3 is known only
  // through the count passed to file_of.
  writer.record_numerical(0, "n", NumericalValue::i64(-5));
  writer.record_numerical(0, "n", NumericalValue::i64(7));
  writer.record_numerical(2, "n", NumericalValue::i64(3));
  writer.record_str(0, "s", "b");
  writer.record_str(0, "s", "a");
  // The last argument declares that the values of a row are stored sorted. "s" and "sorted" get
  // the same terms in the same order, so the ordinals compared at the end differ by this flag
  // alone.
  writer.record_column_type("sorted", ColumnType::Str, true);
  writer.record_str(0, "sorted", "b");
  writer.record_str(0, "sorted", "a");
  const ColumnarReader reader = open_reader(file_of(writer, 4));

  const auto n = *(*reader.read_columns("n"))[0].open();
  const auto* column = n.get_if<Column<std::int64_t>>();
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->num_docs(), 4u);
  EXPECT_EQ(column->get_cardinality(), Cardinality::Multivalued);
  EXPECT_EQ(column->min_value(), -5);
  EXPECT_EQ(column->max_value(), 7);
  EXPECT_EQ(column->first(0), -5);
  EXPECT_EQ(column->first(1), std::nullopt);
  EXPECT_EQ(column->values_for_doc(0), (std::vector<std::int64_t>{-5, 7}));
  EXPECT_EQ(column->values_for_doc(2), (std::vector<std::int64_t>{3}));
  std::vector<std::uint32_t> docs;
  // One matching value is enough: document 0 qualifies through 7 although its -5 lies outside.
  column->get_docids_for_value_range({0, 10}, {0, 4}, docs);
  EXPECT_EQ(docs, (std::vector<std::uint32_t>{0, 2}));
  // `docs` still holds the last result, and the call must replace it, not append. Document 0 has
  // both values in range but lies before the row window.
  column->get_docids_for_value_range({-10, 10}, {1, 4}, docs);
  EXPECT_EQ(docs, (std::vector<std::uint32_t>{2}));
  const Column<std::uint64_t> u64 = column->to_u64_monotonic();
  EXPECT_EQ(u64.first(2), i64_to_u64(3));

  // Lenient: the stored forms, the ordinals in term order.
  const auto lenient = *(*reader.read_columns("n"))[0].open_u64_lenient();
  EXPECT_EQ(lenient->first(0), i64_to_u64(-5));
  const auto s = *(*reader.read_columns("s"))[0].open_u64_lenient();
  // In term order "a" is 0 and "b" is 1, so the recorded "b", "a" reads as 1, 0.
  EXPECT_EQ(s->values_for_doc(0), (std::vector<std::uint64_t>{1, 0}));
  const auto sorted = *(*reader.read_columns("sorted"))[0].open_u64_lenient();
  EXPECT_EQ(sorted->values_for_doc(0), (std::vector<std::uint64_t>{0, 1}));
}

// Random documents against a model: every column type, several values per
// row, rows without values, one name under two types.
TEST(ColumnarReader, RandomDocumentsReadBackAsRecorded) {
  // The fixed seed makes each run build the same documents, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // From 0 to 299 documents; the checks below must also cope with a file without rows.
    const auto num_docs = static_cast<std::uint32_t>(rng() % 300);
    ColumnarWriter writer;
    std::map<std::uint32_t, std::vector<std::int64_t>> i64s;
    std::map<std::uint32_t, std::vector<double>> f64s;
    std::map<std::uint32_t, std::vector<bool>> bools;
    std::map<std::uint32_t, std::vector<Ipv6Addr>> ips;
    std::map<std::uint32_t, std::vector<std::int64_t>> dates;
    std::map<std::uint32_t, std::vector<std::string>> strs;
    const int max_values = static_cast<int>(rng() % 3) + 1;  // 1: at most one value per row
    for (std::uint32_t doc = 0; doc < num_docs; ++doc) {
      // About a quarter of the documents stay without values.
      if (rng() % 4 == 0) continue;
      const int k = static_cast<int>(rng() % max_values) + 1;
      for (int i = 0; i < k; ++i) {
        // The cast comes before the subtraction, which would wrap in unsigned arithmetic. Values
        // run from -1000 to 999.
        const auto v = static_cast<std::int64_t>(rng() % 2000) - 1000;
        writer.record_numerical(doc, "x", NumericalValue::i64(v));
        i64s[doc].push_back(v);
        // Dividing by 8 is exact in binary, so the doubles can be compared for equality.
        const double f = static_cast<double>(v) / 8;
        writer.record_numerical(doc, "f", NumericalValue::f64(f));
        f64s[doc].push_back(f);
        // "x" also holds integers and strings, so lookups by name must return several types and
        // `open` has to choose by type.
        writer.record_bool(doc, "x", v % 2 == 0);
        bools[doc].push_back(v % 2 == 0);
        Ipv6Addr ip;
        // At most 14 distinct addresses, seven low octets times two high ones, so values repeat
        // and still lie very far apart.
        ip.octets[15] = static_cast<std::uint8_t>(rng() % 7);
        ip.octets[0] = static_cast<std::uint8_t>(rng() % 2);
        writer.record_ip_addr(doc, "ip", ip);
        ips[doc].push_back(ip);
        writer.record_datetime(doc, "d", DateTime::from_timestamp_nanos(v * 1000));
        dates[doc].push_back(v * 1000);
        const std::string term = fmt::format("t{}", rng() % 20);
        writer.record_str(doc, "x", term);
        strs[doc].push_back(term);
      }
    }
    const ColumnarReader reader = open_reader(file_of(writer, num_docs));
    // Finds the column of that name and type. No match gives nullopt, which the assertion on all
    // six columns turns into a failure.
    const auto open = [&](std::string_view name, ColumnType type) -> std::optional<DynamicColumn> {
      const auto handles = reader.read_columns(name);
      for (const auto& h : *handles) {
        if (h.column_type() == type) {
          auto opened = h.open();
          EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
          return *opened;
        }
      }
      return std::nullopt;
    };
    // A document that is not skipped records at least one value in all six columns, so an empty
    // integer model means that the file has no columns.
    if (i64s.empty()) {
      EXPECT_TRUE(reader.iter_columns()->empty());
      continue;
    }
    const auto x = open("x", ColumnType::I64);
    const auto f = open("f", ColumnType::F64);
    const auto b = open("x", ColumnType::Bool);
    const auto ip = open("ip", ColumnType::IpAddr);
    const auto d = open("d", ColumnType::DateTime);
    const auto s = open("x", ColumnType::Str);
    ASSERT_TRUE(x && f && b && ip && d && s);
    // These references point into the opened columns above, which must stay alive as long as they
    // are used.
    const auto& xc = *x->get_if<Column<std::int64_t>>();
    const auto& fc = *f->get_if<Column<double>>();
    const auto& bc = *b->get_if<Column<bool>>();
    const auto& ipc = *ip->get_if<Column<Ipv6Addr>>();
    const auto& dc = *d->get_if<Column<DateTime>>();
    const auto& sc = s->get_if<StrColumn>()->bytes_column;
    // The dictionary streams its terms in order, so a term's position in this list is its ordinal.
    std::vector<std::string> terms;
    auto stream = *sc.dictionary->stream();
    while (stream.advance()) terms.emplace_back(stream.key().begin(), stream.key().end());
    for (std::uint32_t doc = 0; doc < num_docs; ++doc) {
      // operator[] gives an empty list for a document the model lacks, which is just what the
      // column must return for it.
      EXPECT_EQ(xc.values_for_doc(doc), i64s[doc]);
      EXPECT_EQ(fc.values_for_doc(doc), f64s[doc]);
      EXPECT_EQ(bc.values_for_doc(doc), bools[doc]);
      EXPECT_EQ(ipc.values_for_doc(doc), ips[doc]);
      std::vector<std::int64_t> nanos;
      for (DateTime t : dc.values_for_doc(doc)) nanos.push_back(t.into_timestamp_nanos());
      EXPECT_EQ(nanos, dates[doc]);
      std::vector<std::string> doc_terms;
      // at() throws on an ordinal past the dictionary instead of reading outside the list.
      for (std::uint64_t ord : sc.term_ord_column.values_for_doc(doc)) doc_terms.push_back(terms.at(ord));
      EXPECT_EQ(doc_terms, strs[doc]);
    }
    for (int q = 0; q < 20; ++q) {
      // Lower bounds run from -1100 to 1099 and widths from 0 to 599, so some queries miss the
      // values altogether and some ask for a single number.
      std::int64_t lo = static_cast<std::int64_t>(rng() % 2200) - 1100;
      std::int64_t hi = lo + static_cast<std::int64_t>(rng() % 600);
      const std::uint32_t start = num_docs == 0 ? 0 : static_cast<std::uint32_t>(rng() % num_docs);
      // The end lies between start and num_docs + 4, so windows may be empty or reach past the
      // last row; the expected list is cut at num_docs.
      const std::uint32_t end = start + static_cast<std::uint32_t>(rng() % (num_docs - start + 5));
      std::vector<std::uint32_t> expected;
      for (std::uint32_t doc = start; doc < std::min(end, num_docs); ++doc) {
        // A document is listed once if any of its values falls in the range, both bounds included.
        if (std::any_of(i64s[doc].begin(), i64s[doc].end(), [&](std::int64_t v) { return lo <= v && v <= hi; })) {
          expected.push_back(doc);
        }
      }
      std::vector<std::uint32_t> docs;
      xc.get_docids_for_value_range({lo, hi}, {start, end}, docs);
      EXPECT_EQ(docs, expected) << lo << ".." << hi << " rows " << start << ".." << end;
    }
  }
}

TEST(ColumnarReader, LenientOpeningOfEveryType) {
  ColumnarWriter writer;
  writer.record_numerical(0, "i", NumericalValue::i64(-1));
  writer.record_numerical(0, "u", NumericalValue::u64(UINT64_MAX));
  writer.record_numerical(0, "f", NumericalValue::f64(-2.5));
  writer.record_bool(0, "b", true);
  writer.record_datetime(0, "d", DateTime::from_timestamp_nanos(-7));
  writer.record_ip_addr(0, "ip", Ipv6Addr{});
  writer.record_str(0, "s", "z");
  writer.record_bytes(0, "y", Bytes{1, 2});
  const ColumnarReader reader = open_reader(file_of(writer, 1));
  // Numbers and dates appear in their order-preserving u64 form, and the single string and bytes
  // terms as ordinal 0. The all-zero address reads as 1, so for an IP column the lenient value is
  // a code and not the address itself.
  const std::map<std::string, std::uint64_t> expected = {
      {"i", i64_to_u64(-1)}, {"u", UINT64_MAX}, {"f", f64_to_u64(-2.5)}, {"b", 1},
      {"d", i64_to_u64(-7)}, {"ip", 1},         {"s", 0},                 {"y", 0}};
  const auto columns = reader.iter_columns();
  for (const auto& [name, handle] : *columns) {
    SCOPED_TRACE(name);
    const auto column = handle.open_u64_lenient();
    ASSERT_TRUE(column.has_value()) << column.error().to_string();
    // Two layers are checked: the outer result says whether opening failed, the inner optional
    // whether there is a u64 form.
    ASSERT_TRUE(column->has_value());
    // at() throws for a column name that the table does not list.
    EXPECT_EQ((*column)->first(0), expected.at(name));
    const auto typed = handle.open();
    ASSERT_TRUE(typed.has_value()) << typed.error().to_string();
    EXPECT_EQ(typed->column_type(), handle.column_type());
  }
}

}  // namespace
}  // namespace tessary::columnar
