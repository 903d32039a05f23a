/*
 * Checks the JSON value type, its writers and its parser by comparing exact text, kinds and error
 * messages. Values are built by hand or parsed, then turned back to text through two small helpers
 * that report a writer failure to the running test. The string and number tables run parser and
 * writer on the same rows, so a mismatch between the two shows up. Error rows pin category,
 * wording, line and column together, so a change in position counting fails here too.
 */
#include "tessary/common/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tessary::json {
namespace {

// A writer error is recorded as a non-fatal failure and an empty string is returned, so the
// calling test goes on to its own comparison instead of reading a result that holds no value.
std::string compact(const Value& v) {
  auto s = to_string(v);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
  return s ? *s : std::string();
}

std::string pretty(const Value& v) {
  auto s = to_string_pretty(v);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().to_string());
  return s ? *s : std::string();
}

TEST(Json, ObjectsKeepInsertionOrderBothWays) {
  Value v = Value::object();
  v.insert("zeta", 1).insert("alpha", 2).insert("mid", Value::array());
  EXPECT_EQ(compact(v), R"({"zeta":1,"alpha":2,"mid":[]})");

  // The keys are deliberately out of alphabetical order at both levels: a parser that stored
  // members in a sorted map would give a before b and x before y.
  auto parsed = parse(R"({"b": 1, "a": 2, "c": {"y": true, "x": null}})");
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_EQ(compact(*parsed), R"({"b":1,"a":2,"c":{"y":true,"x":null}})");
}

TEST(Json, PrettyLayout) {
  Value settings = Value::object();
  settings.insert("docstore_compression", "lz4").insert("docstore_blocksize", 16384);
  Value meta = Value::object();
  meta.insert("index_settings", std::move(settings))
      .insert("segments", Value::array())
      .insert("schema", Value(Array{Value::object().insert("name", "id")}))
      .insert("empty", Value::object())
      .insert("opstamp", 0);
  // Each non-empty container indents its contents by two more spaces, while empty ones stay on one
  // line as [] or {}. There is no newline after the last brace.
  EXPECT_EQ(pretty(meta),
            "{\n"
            "  \"index_settings\": {\n"
            "    \"docstore_compression\": \"lz4\",\n"
            "    \"docstore_blocksize\": 16384\n"
            "  },\n"
            "  \"segments\": [],\n"
            "  \"schema\": [\n"
            "    {\n"
            "      \"name\": \"id\"\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"opstamp\": 0\n"
            "}");
}

TEST(Json, StringEscapingTable) {
  // Both columns are std::string because one input starts with a zero byte: it is built with an
  // explicit length of 4, where a plain C string would end at once. The rows also fix what is left
  // unescaped: the slash, byte 0x7f and multi-byte UTF-8 sequences.
  const struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.out);
    EXPECT_EQ(compact(Value(row.in)), row.out);
    auto back = parse(row.out);
    ASSERT_TRUE(back) << back.error().to_string();
    // A null pointer here means the value is not a string, so the test must stop before the
    // dereference below.
    ASSERT_NE(back->as_string(), nullptr);
    EXPECT_EQ(*back->as_string(), row.in);
  }
}

// Three malformed inputs, one per entry point: a byte that cannot occur in UTF-8, a lead byte
// without its continuation byte, placed in a key so that keys are covered as well as values, and a
// surrogate.
TEST(Json, WritersRefuseInvalidUtf8) {
  EXPECT_FALSE(to_string(Value(std::string("\xff"))));
  Value obj = Value::object();
  obj.insert(std::string("k\xc3"), 1);
  EXPECT_FALSE(to_string_pretty(obj));
  EXPECT_FALSE(quote("\xed\xa0\x80"));  // an encoded surrogate
}

TEST(Json, NumbersAreExact) {
  // The kind follows the text: plain integers become U64, negative ones I64, and a fraction, an
  // exponent or a magnitude beyond 64 bits gives F64. So 18446744073709551615 stays U64 while the
  // next integer, 18446744073709551616, becomes F64 and is written with ".0". That suffix keeps a
  // float a float when it is parsed again. "-0" loses its sign as U64 0, but "-0.0" keeps it.
  const struct {
    const char* text;
    Kind kind;
    const char* written;
  } rows[] = {
      {"0", Kind::U64, "0"},
      {"18446744073709551615", Kind::U64, "18446744073709551615"},
      {"-9223372036854775808", Kind::I64, "-9223372036854775808"},
      {"-1", Kind::I64, "-1"},
      {"18446744073709551616", Kind::F64, "18446744073709551616.0"},
      {"1.5", Kind::F64, "1.5"},
      {"2.0", Kind::F64, "2.0"},
      {"-0.25e1", Kind::F64, "-2.5"},
      {"1e-400", Kind::F64, "0.0"},
      {"1E+2", Kind::F64, "100.0"},
      {"-0.0", Kind::F64, "-0.0"},
      {"-0", Kind::U64, "0"},
      {"123456789012345678901234567890", Kind::F64, "1.2345678901234568e+29"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto v = parse(row.text);
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ(v->kind(), row.kind);
    EXPECT_EQ(compact(*v), row.written);
  }
  EXPECT_EQ(*parse("18446744073709551615")->as_u64(), UINT64_MAX);
  EXPECT_EQ(*parse("-9223372036854775808")->as_i64(), INT64_MIN);
  // A signed int argument is stored by its sign, matching what the parser does with the same
  // digits.
  EXPECT_EQ(Value(-3).kind(), Kind::I64);
  EXPECT_EQ(Value(3).kind(), Kind::U64);
  // JSON has no spelling for NaN, so the writer puts null and does not fail.
  EXPECT_EQ(compact(Value(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(Json, SyntaxErrorsCarryTheirPosition) {
  const struct {
    const char* text;
    Category category;
    const char* shown;
  } rows[] = {
      {"", Category::Eof, "EOF while parsing a value at line 1 column 0"},
      {"   ", Category::Eof, "EOF while parsing a value at line 1 column 3"},
      {"{\"a\": 1", Category::Eof, "EOF while parsing an object at line 1 column 7"},
      {"[1,\n 2", Category::Eof, "EOF while parsing a list at line 2 column 2"},
      {"\"abc", Category::Eof, "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", Category::Syntax, "expected `:` at line 1 column 6"},
      {"{\"a\": 1 \"b\": 2}", Category::Syntax, "expected `,` or `}` at line 1 column 9"},
      {"[1 2]", Category::Syntax, "expected `,` or `]` at line 1 column 4"},
      {"{1: 2}", Category::Syntax, "key must be a string at line 1 column 2"},
      {"[1,]", Category::Syntax, "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", Category::Syntax, "trailing comma at line 1 column 8"},
      {"{\n  \"a\": tru\n}", Category::Syntax, "expected ident at line 2 column 11"},
      {"01", Category::Syntax, "invalid number at line 1 column 2"},
      {"-x", Category::Syntax, "invalid number at line 1 column 2"},
      {"1.", Category::Eof, "EOF while parsing a value at line 1 column 2"},
      {"1.e3", Category::Syntax, "invalid number at line 1 column 3"},
      {"1e999", Category::Syntax, "number out of range at line 1 column 5"},
      {"\"a\\x\"", Category::Syntax, "invalid escape at line 1 column 4"},
      {"\"\\ud800\"", Category::Syntax, "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\udc00\"", Category::Syntax, "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\nb\"", Category::Syntax,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", Category::Syntax, "invalid unicode code point at line 1 column 2"},
      {"{} x", Category::Syntax, "trailing characters at line 1 column 4"},
      {"{}\n\n  }", Category::Syntax, "trailing characters at line 3 column 3"},
      {"?", Category::Syntax, "expected value at line 1 column 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto v = parse(row.text);
    // Must be fatal: the error is read below, and a successful result has none.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().category(), row.category);
    EXPECT_EQ(v.error().to_string(), row.shown);
  }
}

TEST(Json, TrailingWhitespaceIsAccepted) {
  for (const char* text : {"{} ", "{}\n", "{}\r\n\t ", " [ ] "}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse(text));
  }
}

TEST(Json, UnicodeEscapesDecodeToUtf8) {
  auto v = parse(R"("\u00e9\u20ac\ud83d\ude00\/")");
  ASSERT_TRUE(v) << v.error().to_string();
  EXPECT_EQ(*v->as_string(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80/");
}

// Pins both sides of the limit: 128 nested arrays parse, 129 do not. Only the message is compared,
// not the position.
TEST(Json, NestingIsBounded) {
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_TRUE(parse(deep));
  std::string too_deep(129, '[');
  too_deep += std::string(129, ']');
  auto v = parse(too_deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "recursion limit exceeded");
}

TEST(Json, ParsePrefixStopsRightAfterTheValue) {
  // The leading space counts towards consumed: one space plus the eleven bytes of the object make
  // 12. The tail holds an invalid UTF-8 byte, which must not matter because it lies after the
  // value.
  auto p = parse_prefix(" {\"a\":[1,2]}tail bytes \xff");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->consumed, 12u);
  EXPECT_EQ(compact(p->value), R"({"a":[1,2]})");

  auto bad = parse_prefix("{\"a\":}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "expected value at line 1 column 6");
}

TEST(Json, DuplicateMembersSurviveParsingInOrder) {
  auto v = parse(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->as_object()->size(), 2u);
  // With repeated names, find returns the first member, although both are kept.
  EXPECT_EQ(*v->find("a")->as_u64(), 1u);
}

TEST(Json, ErrorDebugForm) {
  Error e(Category::Data, "missing field `opstamp`", Position{3, 1});
  EXPECT_EQ(e.debug_string(), "Error(\"missing field `opstamp`\", line: 3, column: 1)");
  // An error built without a position prints its message alone, with no "at line" part.
  EXPECT_EQ(Error(Category::Data, "x").to_string(), "x");
}

// Scalars are shown with their value, and signed and unsigned integers share one wording. Strings
// are quoted and escaped, while containers give only their type, whatever they hold.
TEST(Json, DescribeUnexpectedTable) {
  EXPECT_EQ(describe_unexpected(Value()), "null");
  EXPECT_EQ(describe_unexpected(Value(true)), "boolean `true`");
  EXPECT_EQ(describe_unexpected(Value(5)), "integer `5`");
  EXPECT_EQ(describe_unexpected(Value(-5)), "integer `-5`");
  EXPECT_EQ(describe_unexpected(Value(1.5)), "floating point `1.5`");
  EXPECT_EQ(describe_unexpected(Value("a\"b")), "string \"a\\\"b\"");
  EXPECT_EQ(describe_unexpected(Value::array()), "sequence");
  EXPECT_EQ(describe_unexpected(Value::object()), "map");
}

}  // namespace
}  // namespace tessary::json
