// Fast fields: the columns each field type and JSON value gives, the
// writer's refusals, name resolution on the reader side, the typed lookups,
// and damaged files read through the lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessary/src/document/owned_value.h"
#include "tessary/src/fastfield/fast_field_readers.h"
#include "tessary/src/fastfield/fast_fields_writer.h"
#include "tessary/src/schema/facet.h"
#include "tests/cpp/tessary/columnar/column_position.h"
#include "tests/cpp/tessary/fastfield/fast_field_contents.h"

namespace tessary::fastfield {
namespace {

using Bytes = std::vector<std::uint8_t>;
using columnar::ColumnType;
using document::CompactDoc;
using document::OwnedArray;
using document::OwnedObject;
using document::OwnedValue;
using testing::Contents;

// One document: (field, value) pairs.
using Doc = std::vector<std::pair<Field, OwnedValue>>;

// Each document takes the next row in order, so position i in `docs` is row i of the file. The
// writer is moved into `serialize` and cannot be used afterwards; the finished bytes are then
// taken out of the sink.
Bytes write_file(const Schema& schema, const std::vector<Doc>& docs,
                 const tokenizer::TokenizerManager& tokenizers = tokenizer::TokenizerManager::default_manager()) {
  auto writer = FastFieldsWriter::from_schema_and_tokenizer_manager(schema, tokenizers);
  EXPECT_TRUE(writer.has_value());
  // EXPECT_TRUE records a failure but goes on, so this return keeps the code below from
  // dereferencing a result that holds an error.
  if (!writer) return {};
  for (const Doc& fields : docs) {
    CompactDoc doc;
    for (const auto& [field, value] : fields) doc.add_field_value(field, value);
    // Adding must succeed even for values the columns cannot hold: those are dropped, as the cases
    // further down show, and are no error.
    EXPECT_TRUE(writer->add_document(doc).has_value());
  }
  // A document without values counts as a row as well, which is what lets later tests expect empty
  // rows.
  EXPECT_EQ(writer->num_docs(), docs.size());
  VecSink sink;
  EXPECT_TRUE(std::move(*writer).serialize(sink).has_value());
  return sink.take();
}

// If the file does not open, the empty Contents makes the caller's comparison fail with a readable
// difference instead of crashing on a missing reader.
Contents contents_of(const Schema& schema, const Bytes& file) {
  auto readers = FastFieldReaders::open(FileSlice::from_bytes(file), schema);
  EXPECT_TRUE(readers.has_value());
  return readers ? testing::read_contents(*readers) : Contents{};
}

// The one field is stored but not fast, so a file written with this schema has rows but no
// columns.
Schema text_schema() {
  SchemaBuilder builder;
  builder.add_text_field("text", TextOptions().set_stored());
  return std::move(builder).build();
}

Ipv6Addr ip(std::uint8_t last) {
  Ipv6Addr a;
  a.octets[10] = 0xFF;
  a.octets[11] = 0xFF;
  a.octets[15] = last;
  return a;
}

// The parse result is dereferenced unchecked, so `text` must be a valid facet path that starts
// with a slash, such as "/a/c".
OwnedValue facet(std::string_view text) { return OwnedValue(*Facet::from_text(text)); }
OwnedValue date(std::int64_t nanos) { return OwnedValue(DateTime::from_timestamp_nanos(nanos)); }
// Sets only the text of each token and leaves every other member at its default. That is enough
// here, as a fast field takes its terms from the token texts.
OwnedValue pre_tokenized(std::vector<std::string> words) {
  tokenizer::PreTokenizedString p;
  for (std::string& w : words) {
    tokenizer_api::Token t;
    t.text = std::move(w);
    p.tokens.push_back(std::move(t));
  }
  return OwnedValue(std::move(p));
}

TEST(FastFieldsWriter, ZeroColumnsForFiveDocumentsIsThe52ByteFile) {
  // The directory length of 32 covers everything before it: 4 bytes for the end of blocks, three
  // 8-byte numbers and the 4-byte table version. The footer adds 8 + 4 + 4 + 4 = 20 bytes, which
  // makes 52. All numbers are little-endian.
  const Bytes expected = {
      0x00, 0x00, 0x00, 0x00,                          // end of blocks
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // index length 0
      0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // index offset 4
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0 keys
      0x03, 0x00, 0x00, 0x00,                          // table version 3
      0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // directory length 32
      0x05, 0x00, 0x00, 0x00,                          // rows
      0x02, 0x00, 0x00, 0x00,                          // format version
      0x02, 0x71, 0x77, 0x42,                          // magic
  };
  const Schema schema = text_schema();
  // The five values go to a field that is not fast and are ignored, yet their documents still
  // count: the rows number is 5 although nothing else in the file depends on them.
  EXPECT_EQ(write_file(schema, std::vector<Doc>(5, Doc{{Field(0), OwnedValue("not fast")}})), expected);
}

TEST(FastFieldsWriter, MemUsageIsThatOfAnEmptyColumnRecorder) {
  // The schema has no fast text field, so no tokenizer has to be found in this manager.
  auto writer = FastFieldsWriter::from_schema_and_tokenizer_manager(text_schema(), tokenizer::TokenizerManager());
  ASSERT_TRUE(writer.has_value());
  EXPECT_EQ(writer->mem_usage(), 7'340'224u);
}

// Each field type declares its column, present with no value; the values a
// document gives land in it as the field type says.
TEST(FastFieldsWriter, ColumnsByFieldType) {
  // Without a tokenizer the whole text becomes one term, case and spaces kept: "Hello World" is
  // stored as it is.
  const auto fast_text = TextOptions().set_fast(FastFieldTextOptions::IsEnabled{true});
  // With the "default" tokenizer each token is its own term, in lower case and in text order. "b A
  // b" gives b, a, b, so a repeated token is kept.
  const auto tokenized = TextOptions().set_fast(FastFieldTextOptions::EnabledWithTokenizer{TokenizerName("default")});
  // Worked values: a date of -1.5 seconds cut to seconds gives -1000000000 and not -2000000000,
  // because the cut goes toward zero; 1234567891 at milliseconds gives 1234000000. For a u64
  // column, i64 4 and 2.0 are kept as 4 and 2, while -1 and 2.5 are dropped. 2^63 does not fit an
  // i64, and 2^53 + 1 has no exact double, so both are dropped too.
  const struct Case {
    const char* name;
    FieldType type;
    std::vector<OwnedValue> values;  // of document 1; document 0 has none
    ColumnType column_type;
    // The column's values for document 1 as text, in the order the column keeps. For facets that
    // is sorted order without the leading slash, and a zero byte stands between path parts; that
    // byte is why the string is built with its length of 3. Nested arrays are flattened and a null
    // inside them adds nothing.
    std::vector<std::string> stored;
  } cases[] = {
      {"u64", FieldType::u64(NumericOptions().set_fast()), {std::uint64_t{5}, std::uint64_t{3}}, ColumnType::U64, {"5", "3"}},
      {"i64", FieldType::i64(NumericOptions().set_fast()), {std::int64_t{-1}}, ColumnType::I64, {"-1"}},
      {"f64", FieldType::f64(NumericOptions().set_fast()), {1.5}, ColumnType::F64, {"1.5"}},
      {"bool", FieldType::boolean(NumericOptions().set_fast()), {true, false}, ColumnType::Bool, {"1", "0"}},
      {"date at seconds, toward zero", FieldType::date(DateOptions().set_fast()), {date(-1'500'000'000)},
       ColumnType::DateTime, {"-1000000000"}},
      {"date at milliseconds",
       FieldType::date(DateOptions().set_fast().set_precision(DateTimePrecision::Milliseconds)),
       {date(1'234'567'891)}, ColumnType::DateTime, {"1234000000"}},
      {"ip", FieldType::ip_addr(IpAddrOptions().set_fast()), {ip(7)}, ColumnType::IpAddr, {"::ffff:0.0.0.7"}},
      {"bytes", FieldType::bytes(BytesOptions().set_fast()), {Bytes{1, 2}}, ColumnType::Bytes, {"0102"}},
      // Facets are always fast and sorted within the document.
      {"facet", FieldType::facet(FacetOptions()), {facet("/b"), facet("/a/c")}, ColumnType::Str,
       {std::string("a\0c", 3), "b"}},
      {"text, whole", FieldType::str(fast_text), {"Hello World"}, ColumnType::Str, {"Hello World"}},
      {"text, per token with duplicates", FieldType::str(tokenized), {"b A b"}, ColumnType::Str, {"b", "a", "b"}},
      {"pre-tokenized text", FieldType::str(fast_text), {pre_tokenized({"y", "x"})}, ColumnType::Str, {"y", "x"}},
      {"array", FieldType::u64(NumericOptions().set_fast()),
       {OwnedArray{std::uint64_t{1}, OwnedArray{std::uint64_t{2}}, nullptr}}, ColumnType::U64, {"1", "2"}},
      // Another numeric type: kept when exact, else dropped.
      {"u64 given others", FieldType::u64(NumericOptions().set_fast()),
       {std::int64_t{4}, std::int64_t{-1}, 2.0, 2.5}, ColumnType::U64, {"4", "2"}},
      {"i64 given others", FieldType::i64(NumericOptions().set_fast()),
       {std::uint64_t{4}, std::uint64_t{1} << 63, -3.0}, ColumnType::I64, {"4", "-3"}},
      {"f64 given others", FieldType::f64(NumericOptions().set_fast()),
       {std::uint64_t{4}, (std::uint64_t{1} << 53) + 1, std::int64_t{-2}}, ColumnType::F64, {"4", "-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchemaBuilder builder;
    const Field field = builder.add_field(FieldEntry("f", c.type));
    const Schema schema = std::move(builder).build();
    Doc doc1;
    // Every value is added under the same field, so a case with two values gives one document with
    // a multi-valued field, not two documents.
    for (const OwnedValue& v : c.values) doc1.emplace_back(field, v);
    // The map holds exactly one column with an empty row for document 0. As whole contents are
    // compared, an extra column, a wrong type or a wrong row would fail the case.
    const Contents expected = {{{"f", c.column_type}, {{}, c.stored}}};
    EXPECT_EQ(contents_of(schema, write_file(schema, {Doc{}, doc1})), expected);
  }
}

// JSON fields: the column names of paths and the leaves that are kept.
TEST(FastFieldsWriter, JsonColumns) {
  const auto fast = FastFieldTextOptions::IsEnabled{true};
  const JsonObjectOptions plain = JsonObjectOptions().set_fast(fast);
  // Starts from a copy of `plain`, so the two options differ only in whether a dot inside a key
  // starts a new path level.
  const JsonObjectOptions expanding = plain.set_expand_dots_enabled();
  const JsonObjectOptions tokenized =
      JsonObjectOptions().set_fast(FastFieldTextOptions::EnabledWithTokenizer{TokenizerName("default")});
  // A leaf below `containers` arrays and objects inside the field's object.
  const auto nested = [](int containers) {
    // Wrapping goes from the leaf outward. Even steps add an array and odd steps an object, so
    // nested(19) has ten arrays and nine objects around the number, all below the top object that
    // the return adds.
    OwnedValue v(std::uint64_t{1});
    for (int i = 0; i < containers; ++i) v = i % 2 == 0 ? OwnedValue(OwnedArray{v}) : OwnedValue(OwnedObject{{"k", v}});
    return OwnedValue(OwnedObject{{"k", v}});
  };
  // The path of `nested`'s leaf: the top key and one per object level.
  const std::string path_of_19 = [] {
    std::string s = "f";
    // Arrays add no path level. For nested(19) the path is therefore the top key plus nine object
    // keys, ten times "k" after the field name, each led by the byte 1 that separates levels.
    for (int i = 0; i < 10; ++i) s += "\x01k";
    return s;
  }();
  // JSON numbers share one numeric column per path, whose type must fit all of them. 5 and -5
  // settle on I64; 2^63 and 7 need U64; 2^63 with -1 fits neither integer type and becomes F64.
  // Text at the same path gets a Str column of its own, so the path "v" yields two columns under
  // one name.
  const struct Case {
    const char* name;
    std::string field_name;
    JsonObjectOptions options;
    // Each entry is the field's value in a document of its own, so the rows of `expected` line up
    // with this list. An entry may also be a plain leaf or an array instead of an object; the
    // column is then named by the field alone.
    std::vector<OwnedValue> docs;
    // Names are split after "\x01" when the next letter is a hex digit, as in "\x01" "a", because
    // the escape would otherwise take that letter in. Dates show a difference: -1500000001 stays
    // whole below a key but is cut to -1000000000 when it is the field's own value.
    Contents expected;
  } cases[] = {
      {"paths",
       "attrs",
       plain,
       {OwnedObject{{"color", "red"}, {"size", OwnedObject{{"w", std::uint64_t{3}}}}}},
       {{{"attrs\x01" "color", ColumnType::Str}, {{"red"}}}, {{"attrs\x01size\x01w", ColumnType::I64}, {{"3"}}}}},
      {"dots kept", "f", plain, {OwnedObject{{"a.b", std::uint64_t{1}}}}, {{{"f\x01" "a.b", ColumnType::I64}, {{"1"}}}}},
      {"dots expanded, the field name's kept",
       "my.f",
       expanding,
       {OwnedObject{{"a.b", std::uint64_t{1}}}, OwnedObject{{"a", OwnedObject{{"b", std::uint64_t{2}}}}}},
       {{{"my.f\x01" "a\x01" "b", ColumnType::I64}, {{"1"}, {"2"}}}}},
      {"arrays add no level",
       "f",
       plain,
       {OwnedObject{{"a", OwnedArray{std::uint64_t{1}, OwnedArray{std::uint64_t{2}, OwnedObject{{"b", "x"}}}}}}},
       {{{"f\x01" "a", ColumnType::I64}, {{"1", "2"}}}, {{"f\x01" "a\x01" "b", ColumnType::Str}, {{"x"}}}}},
      {"dates inside JSON are not truncated",
       "f",
       plain,
       {OwnedObject{{"d", date(-1'500'000'001)}}},
       {{{"f\x01" "d", ColumnType::DateTime}, {{"-1500000001"}}}}},
      {"unsupported leaves are skipped",
       "f",
       plain,
       {OwnedObject{{"fa", facet("/a")},
                    {"by", Bytes{1}},
                    {"ip", ip(1)},
                    {"pt", pre_tokenized({"t"})},
                    {"nu", nullptr},
                    {"ok", true}}},
       {{{"f\x01" "ok", ColumnType::Bool}, {{"1"}}}}},
      {"one path, several types",
       "f",
       plain,
       {OwnedObject{{"v", std::int64_t{-1}}}, OwnedObject{{"v", "one"}}, OwnedObject{{"v", 0.5}}},
       {{{"f\x01v", ColumnType::F64}, {{"-1"}, {}, {"0.5"}}}, {{"f\x01v", ColumnType::Str}, {{}, {"one"}, {}}}}},
      {"numbers settle on I64, then U64, then F64",
       "f",
       plain,
       {OwnedObject{{"i", std::uint64_t{5}}, {"u", std::uint64_t{1} << 63}, {"x", std::uint64_t{1} << 63}},
        OwnedObject{{"i", std::int64_t{-5}}, {"u", std::uint64_t{7}}, {"x", std::int64_t{-1}}}},
       {{{"f\x01i", ColumnType::I64}, {{"5"}, {"-5"}}},
        {{"f\x01u", ColumnType::U64}, {{"9223372036854775808"}, {"7"}}},
        {{"f\x01x", ColumnType::F64}, {{"9.223372036854776e+18"}, {"-1"}}}}},
      {"19 containers deep is kept, 20 dropped",
       "f",
       plain,
       {nested(19), nested(20)},
       {{{path_of_19, ColumnType::I64}, {{"1"}, {}}}}},
      {"tokens", "f", tokenized, {OwnedObject{{"t", "x Y x"}}}, {{{"f\x01t", ColumnType::Str}, {{"x", "y", "x"}}}}},
      {"a leaf as the field's value", "f", plain, {date(-1'500'000'001), OwnedArray{"s"}},
       {{{"f", ColumnType::DateTime}, {{"-1000000000"}, {}}}, {{"f", ColumnType::Str}, {{}, {"s"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchemaBuilder builder;
    // The field name goes in as it stands. In "my.f" the dot stays part of the name even with
    // expanding on, while the key "a.b" is split into two levels.
    const Field field = builder.add_field(FieldEntry(c.field_name, FieldType::json_object(c.options)));
    const Schema schema = std::move(builder).build();
    std::vector<Doc> docs;
    // One document per value, unlike the field type test, which puts all of a case's values into a
    // single document.
    for (const OwnedValue& v : c.docs) docs.push_back(Doc{{field, v}});
    EXPECT_EQ(contents_of(schema, write_file(schema, docs)), c.expected);
  }
}

TEST(FastFieldsWriter, UnknownFastFieldTokenizerIsInvalidArgument) {
  // The quote inside the name shows that the error message escapes it, so the name stays readable
  // between its own quotes.
  const FastFieldTextOptions unknown = FastFieldTextOptions::EnabledWithTokenizer{TokenizerName("no\"pe")};
  // Text and JSON fields both carry a fast-field tokenizer, so both must be refused in the same
  // way.
  for (const FieldType& type :
       {FieldType::str(TextOptions().set_fast(unknown)), FieldType::json_object(JsonObjectOptions().set_fast(unknown))}) {
    SchemaBuilder builder;
    builder.add_field(FieldEntry("f", type));
    // The tokenizer is looked up when the writer is made, so a bad name is reported before a
    // document has been added.
    auto writer = FastFieldsWriter::from_schema_and_tokenizer_manager(std::move(builder).build(),
                                                                      tokenizer::TokenizerManager::default_manager());
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(writer.error().kind(), TessaryError::Kind::InvalidArgument);
    // The C++ literal escapes twice: the message itself reads no\"pe between quotes, with one
    // backslash before the inner quote.
    EXPECT_EQ(*writer.error().text(), "Tokenizer \"no\\\"pe\" not found");
  }
}

// The schema of the reader tests: JSON fields with expand-dots off ("f")
// and on ("g"), fast and plain numbers, a JSON field that is not fast.
Schema reader_schema() {
  SchemaBuilder b;
  const auto fast = FastFieldTextOptions::IsEnabled{true};
  b.add_field(FieldEntry("f", FieldType::json_object(JsonObjectOptions().set_fast(fast))));
  b.add_field(FieldEntry("g", FieldType::json_object(JsonObjectOptions().set_fast(fast).set_expand_dots_enabled())));
  b.add_field(FieldEntry("p", FieldType::u64(NumericOptions().set_fast())));
  // "q" is in the schema but not fast, as is "h" below. Looking them up has to give an error,
  // unlike an unknown name, which gives an empty result.
  b.add_field(FieldEntry("q", FieldType::u64(NumericOptions().set_indexed())));
  b.add_field(FieldEntry("h", FieldType::json_object(JsonObjectOptions().set_stored())));
  b.add_field(FieldEntry("addr", FieldType::ip_addr(IpAddrOptions().set_fast())));
  return std::move(b).build();
}

TEST(FastFieldReaders, ResolveField) {
  // No documents are written, so a path like "f.a.b" has no column in this file. It still
  // resolves, because resolving works out a column name from the schema and does not promise that
  // the column exists.
  auto readers = FastFieldReaders::open(FileSlice::from_bytes(write_file(reader_schema(), {})), reader_schema());
  ASSERT_TRUE(readers.has_value());
  const std::optional<std::string> none;
  // Three outcomes are told apart: a column name, no name and no error, or an error. An escaped
  // dot stays a dot under "f", but under "g", which expands dots, it still separates levels. "p.x"
  // and "q.x" give nothing because p and q are not JSON fields, while "h.x" reaches the JSON field
  // h and fails since h is not fast.
  const struct Case {
    std::string name;
    std::optional<std::string> column;
    std::string error;
  } cases[] = {
      {"f", "f", ""},
      {"f.a.b", "f\x01" "a\x01" "b", ""},
      {R"(f.a\.b)", "f\x01" "a.b", ""},
      {R"(g.a\.b)", "g\x01" "a\x01" "b", ""},
      {"p", "p", ""},
      {"p.x", none, ""},
      {"nothing", none, ""},
      {"q.x", none, ""},
      {"q", none, "Field \"q\" is not configured as fast field"},
      {"h.x", none, "Field \"h.x\" is not configured as fast field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = readers->resolve_field(c.name);
    // An empty error text means that the call must succeed; `column` then says whether a name
    // comes out.
    if (!c.error.empty()) {
      ASSERT_FALSE(resolved.has_value());
      EXPECT_EQ(resolved.error().kind(), TessaryError::Kind::InvalidArgument);
      EXPECT_EQ(*resolved.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, c.column);
  }
}

TEST(FastFieldReaders, TypedLookups) {
  const Schema schema = reader_schema();
  const Field f = *schema.get_field("f");
  const Field p = *schema.get_field("p");
  const Field addr = *schema.get_field("addr");
  // "f.v" is -2 in document 0 and "two" in document 1, which gives an I64 and a Str column under
  // one name. The lookups below have to pick between the two by type.
  const Bytes file = write_file(schema, {
                                            {{f, OwnedObject{{"v", std::int64_t{-2}}, {"n", std::uint64_t{4}}}},
                                             {p, std::uint64_t{9}},
                                             {addr, ip(3)}},
                                            {{f, OwnedObject{{"v", "two"}}}},
                                        });
  auto readers = FastFieldReaders::open(FileSlice::from_bytes(file), schema);
  ASSERT_TRUE(readers.has_value());

  // str: the Str column; none when the name has only others, or nothing.
  auto v_str = readers->str("f.v");
  ASSERT_TRUE(v_str.has_value() && v_str->has_value());
  // Document 0 has only the integer, so its row in the Str column is empty rather than holding the
  // number as text.
  EXPECT_EQ(testing::term_values((*v_str)->bytes_column, 2, false), (testing::DocValues{{}, {"two"}}));
  for (const char* name : {"f.n", "p", "f.absent", "nothing"}) {
    // The outer result tells whether the lookup failed and the inner optional whether a Str column
    // was found. "f.n" and "p" have only numeric columns, and the other two names have none at
    // all.
    auto none = readers->str(name);
    ASSERT_TRUE(none.has_value()) << name;
    EXPECT_FALSE(none->has_value()) << name;
  }
  // A field that exists but is not fast is an error here and not an empty result.
  EXPECT_FALSE(readers->str("q").has_value());

  // This lookup gives IP addresses. For "p", which has only a U64 column, it finds nothing and
  // reports no error.
  auto addresses = readers->column_opt("addr");
  ASSERT_TRUE(addresses.has_value() && addresses->has_value());
  EXPECT_EQ((*addresses)->first(0), ip(3));
  EXPECT_EQ((*addresses)->first(1), std::nullopt);
  auto no_addresses = readers->column_opt("p");
  ASSERT_TRUE(no_addresses.has_value());
  EXPECT_FALSE(no_addresses->has_value());

  // A handle is asked for by name and exact type: "f.v" has I64 and Str columns, so asking for
  // Bool gives an empty optional.
  auto handle = readers->dynamic_column_handle("f.v", ColumnType::I64);
  ASSERT_TRUE(handle.has_value() && handle->has_value());
  EXPECT_EQ((*handle)->column_type(), ColumnType::I64);
  auto no_handle = readers->dynamic_column_handle("f.v", ColumnType::Bool);
  ASSERT_TRUE(no_handle.has_value());
  EXPECT_FALSE(no_handle->has_value());

  // u64_lenient_for_type: the first allowed column in directory order.
  const std::vector<ColumnType> str_only = {ColumnType::Str};
  const std::vector<ColumnType> bool_only = {ColumnType::Bool};
  const struct Case {
    const char* name;
    // With no list, columns of several types may be taken: "f.v" then gives its I64 column, which
    // comes before Str. With a list, columns of other types are passed over, so allowing only Bool
    // finds nothing.
    std::optional<std::span<const ColumnType>> allowed;
    std::optional<ColumnType> type;
    // The first value of document 0 as a u64. The I64 column is seen through the i64_to_u64
    // mapping, so -2 comes out as the mapped number. The Str column has no value for document 0.
    std::optional<std::uint64_t> doc0;
  } cases[] = {
      {"f.v", std::nullopt, ColumnType::I64, columnar::i64_to_u64(-2)},
      {"f.v", std::span<const ColumnType>(str_only), ColumnType::Str, std::nullopt},
      {"f.v", std::span<const ColumnType>(bool_only), std::nullopt, std::nullopt},
      {"p", std::nullopt, ColumnType::U64, 9},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto column = readers->u64_lenient_for_type(c.allowed, c.name);
    ASSERT_TRUE(column.has_value());
    ASSERT_EQ(column->has_value(), c.type.has_value());
    // Without a column there is no type or value to compare, and going on would dereference an
    // empty optional.
    if (!c.type) continue;
    EXPECT_EQ((*column)->second, *c.type);
    EXPECT_EQ((*column)->first.first(0), c.doc0);
  }
  auto not_fast = readers->u64_lenient_for_type(std::nullopt, "q");
  ASSERT_FALSE(not_fast.has_value());
  EXPECT_EQ(not_fast.error().kind(), TessaryError::Kind::InvalidArgument);
}

// The reader's own errors reach the caller unchanged.
TEST(FastFieldReaders, ADamagedFooterIsInvalidData) {
  Bytes file = write_file(text_schema(), {});
  // The last byte belongs to the magic number, so changing one bit of it makes the file
  // unrecognisable.
  file.back() ^= 1;
  auto readers = FastFieldReaders::open(FileSlice::from_bytes(file), text_schema());
  ASSERT_FALSE(readers.has_value());
  // Opening gives an I/O error with its own kind, while lookups on an open reader give a
  // TessaryError, so the two are compared with different enums.
  EXPECT_EQ(readers.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(readers.error().message(), "Invalid data");
}

// Runs every lookup on `file`; whether one of them failed.
bool any_lookup_failed(const Schema& schema, const Bytes& file) {
  auto readers = FastFieldReaders::open(FileSlice::from_bytes(file), schema);
  if (!readers) return true;
  bool failed = false;
  // The four names cover a path with integer and text columns, a path of floats, a plain u64 and
  // an IP address. Every lookup kind is run on every name, fitting or not.
  for (const char* name : {"f.v", "f.n", "p", "addr"}) {
    auto s = readers->str(name);
    failed |= !s.has_value();
    if (s && *s) {
      // Reads all terms in turn, so that every block of the dictionary is decoded.
      auto terms = (**s).bytes_column.dictionary->stream();
      failed |= !terms.has_value();
      if (terms) {
        while (terms->advance()) {
        }
        // `advance` also returns false when it meets an error, so the end of the loop alone does
        // not mean that the terms were read in full.
        failed |= terms->error().has_value();
      }
      (void)(**s).bytes_column.term_ord_column.values_for_doc(1);
    }
    auto ip_column = readers->column_opt(name);
    failed |= !ip_column.has_value();
    if (ip_column && *ip_column) (void)(**ip_column).values_for_doc(0);
    auto lenient = readers->u64_lenient_for_type(std::nullopt, name);
    failed |= !lenient.has_value();
    if (lenient && *lenient) {
      // The range spans all u64 values and the first two rows, so no value is left out by its size
      // and the search has to read the column's data.
      std::vector<std::uint32_t> docs;
      (**lenient).first.get_docids_for_value_range({0, UINT64_MAX}, {0, 2}, docs);
      // The number of rows comes from the file and may be below 2 after damage, so the loop asks
      // only for rows the column says it has.
      for (std::uint32_t doc = 0; doc < std::min<std::uint32_t>((**lenient).first.num_docs(), 2); ++doc) {
        (void)(**lenient).first.values_for_doc(doc);
      }
    }
  }
  return failed;
}

// Two documents over the fields of `reader_schema`: a JSON field whose "v"
// is an integer in one and a text in the other and whose "n" is one or two
// floats, a u64 and an IP address in the first only.
Bytes damage_file(const Schema& schema) {
  // The mix gives columns of different shapes: "p" and "addr" lack a value in document 1, while
  // "f.n" has one value in document 0 and two in document 1. Damage can then hit the row index as
  // well as the values.
  const Field f = *schema.get_field("f");
  return write_file(schema, {
                                {{f, OwnedObject{{"v", std::int64_t{-2}}, {"n", 1.5}}},
                                 {*schema.get_field("p"), std::uint64_t{9}},
                                 {*schema.get_field("addr"), ip(3)}},
                                {{f, OwnedObject{{"v", "two"}, {"n", OwnedArray{2.5, 3.5}}}}},
                            });
}

// The first error of opening `file` and of looking up each field, as text.
std::string first_lookup_error(const Schema& schema, const Bytes& file) {
  auto readers = FastFieldReaders::open(FileSlice::from_bytes(file), schema);
  if (!readers) return "open: " + readers.error().message();
  for (const char* name : {"p", "addr", "f.v", "f.n"}) {
    auto s = readers->str(name);
    if (!s) return std::string(name) + " str: " + s.error().to_string();
    auto ip_column = readers->column_opt(name);
    if (!ip_column) return std::string(name) + " ip: " + ip_column.error().to_string();
    auto lenient = readers->u64_lenient_for_type(std::nullopt, name);
    if (!lenient) return std::string(name) + " u64: " + lenient.error().to_string();
  }
  return "";
}

// Damages of a fast-field file, each named by the part it breaks, and the
// error that opening the file or looking up a field must give for it.
TEST(FastFieldReaders, NamedDamagesGiveTheirErrors) {
  const Schema schema = reader_schema();
  const Bytes good = damage_file(schema);
  // The undamaged file must pass first, otherwise the errors below could not be put down to the
  // damage.
  ASSERT_EQ(first_lookup_error(schema, good), "");
  // These readers stay open on the good file only to locate the columns that the cases then damage
  // in copies.
  auto readers = FastFieldReaders::open(FileSlice::from_bytes(good), schema);
  ASSERT_TRUE(readers.has_value());
  const std::string json_v = std::string("f\x01v");
  const auto damaged = [&](std::string_view name, columnar::ColumnType type,
                           const std::function<void(Bytes&, std::size_t, std::size_t)>& damage) {
    Bytes file = good;
    // Finds the byte range of one column, given by name and type, in the good file. The same range
    // holds for the copy because the damages change bytes in place and never move them.
    const auto [start, length] = columnar::testing::column_at(*readers->columnar(), good, name, type);
    damage(file, start, length);
    return file;
  };
  const auto set_u32 = [](Bytes& f, std::size_t at, std::uint32_t value) {
    // Writes the lowest byte first: 0xFFFF becomes FF FF 00 00.
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  Bytes magic = good;
  magic.back() ^= 1;
  Bytes version_3 = good;
  // The file ends with a 4-byte format version and a 4-byte magic, so the eighth byte from the end
  // is the low byte of the version, which turns from 2 into 3.
  version_3[good.size() - 8] = 3;
  // The footer is 20 bytes long, so keeping the last 19 cuts into it. In a column the first byte
  // holds the cardinality code, and the last four hold a length that is set to 65535, more than
  // the whole column. A text lookup on "p" does not touch its U64 column, so the bad code shows
  // only in the u64 lookup.
  const struct {
    const char* name;
    Bytes file;
    std::string error;
  } cases[] = {
      {"other magic", magic, "open: Invalid data"},
      {"version 3", version_3, "open: Invalid data"},
      {"cut inside the footer", Bytes(good.end() - 19, good.end()),
       "open: columnar file shorter than its footer or directory"},
      {"cardinality code 3 of the u64 column",
       damaged("p", columnar::ColumnType::U64, [](Bytes& f, std::size_t start, std::size_t) { f[start] = 3; }),
       "p u64: An IO error occurred: 'Invalid data'"},
      {"index length beyond the IP column",
       damaged("addr", columnar::ColumnType::IpAddr,
               [&](Bytes& f, std::size_t start, std::size_t length) { set_u32(f, start + length - 4, 0xFFFF); }),
       "addr ip: An IO error occurred: 'column index length beyond the column'"},
      {"dictionary length beyond a JSON text column",
       damaged(json_v, columnar::ColumnType::Str,
               [&](Bytes& f, std::size_t start, std::size_t length) { set_u32(f, start + length - 4, 0xFFFF); }),
       "f.v str: An IO error occurred: 'dictionary length beyond the column'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_lookup_error(schema, c.file), c.error);
  }
}

// Truncated files fail to open or to look up; flipped bytes give errors or
// columns, never a read outside the file (run under ASan+UBSan).
TEST(FastFieldReaders, TruncationsAndByteFlipsGiveErrorsOnly) {
  const Schema schema = reader_schema();
  const Bytes file = damage_file(schema);
  // Without this check the loop below could pass for a file that already failed when whole.
  ASSERT_FALSE(any_lookup_failed(schema, file));
  // Tries every proper prefix, from the empty file up to one byte short. The footer stands at the
  // end of the file, so each cut takes away at least part of it.
  for (std::size_t len = 0; len < file.size(); ++len) {
    EXPECT_TRUE(any_lookup_failed(schema, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(len))))
        << len;
  }
  for (std::size_t i = 0; i < file.size(); ++i) {
    // The masks change the lowest bit, the highest bit and all bits of a byte, which gives small
    // and large changes to lengths, offsets and codes.
    for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      Bytes damaged = file;
      damaged[i] ^= flip;
      // The result is ignored because a changed byte may simply be another valid value. What must
      // not happen is an exception or a bad memory access.
      EXPECT_NO_THROW((void)any_lookup_failed(schema, damaged)) << i;
    }
  }
}

}  // namespace
}  // namespace tessary::fastfield
