/*
 * Fixes the JSON form of the options of each field type, in both directions. Options are built
 * with setters, written with options_to_json and compared as exact text, then read back through
 * the read helper, which parses text and hands it to FieldType::from_json. Further tables cover
 * what the reader accepts beyond the written form, such as arrays and left-out members, and the
 * exact message for what it rejects. The last tests cover the ordering of the index record options
 * and the debug strings.
 */
#include "tessary/src/schema/field_type.h"

#include <gtest/gtest.h>

#include <string>

#include "tessary/common/json_record.h"

namespace tessary {
namespace {

using FastOptions = FastFieldTextOptions;

// Dereferences the result without a check, so it is meant for values that are known to serialize.
std::string compact(const json::Value& value) { return *json::to_string(value); }

// Parse errors and option errors leave through the same Result, so a caller cannot tell them apart
// except by message. Only the options pass through the parser; the type name is wrapped into a
// JSON value directly.
json::Result<FieldType> read(const char* type, const char* options_text) {
  ASSIGN_OR_RETURN(const json::Value options, json::parse(options_text));
  return FieldType::from_json(json::Value(type), options);
}

// Combining with STORED by `|` has the effect of set_stored(): the table below expects
// "stored":true for these options.
TextOptions id_options() {
  return TextOptions()
             .set_indexing_options(TextFieldIndexing().set_tokenizer("raw").set_index_option(IndexRecordOption::Basic))
         | STORED;
}

TextOptions body_options() {
  return TextOptions().set_indexing_options(
      TextFieldIndexing().set_tokenizer("default").set_index_option(IndexRecordOption::WithFreqsAndPositions));
}

// The comparison is on whole strings, so key order is part of the format. Text options leave out
// "indexing" when there is none, while JSON object options write it as null. "coerce" appears only
// when it is true, but the date "precision" appears even at its default. IP address options put
// "fast" and "stored" first, unlike the numeric ones.
TEST(FieldOptions, WrittenKeysAndOrder) {
  const struct {
    FieldType type;
    const char* expected;
  } rows[] = {
      {FieldType::str(id_options()),
       R"({"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"raw"},"stored":true,"fast":false})"},
      {FieldType::str(body_options()),
       R"({"indexing":{"record":"position","fieldnorms":true,"tokenizer":"default"},"stored":false,"fast":false})"},
      {FieldType::str(TextOptions()), R"({"stored":false,"fast":false})"},
      {FieldType::str(TextOptions().set_fast(FastOptions::EnabledWithTokenizer{TokenizerName("raw")}).set_coerce()),
       R"({"stored":false,"fast":{"with_tokenizer":"raw"},"coerce":true})"},
      {FieldType::str(TextOptions().set_fast(FastOptions::IsEnabled{true})), R"({"stored":false,"fast":true})"},
      {FieldType::u64(NumericOptions()), R"({"indexed":false,"fieldnorms":false,"fast":false,"stored":false})"},
      {FieldType::i64(NumericOptions().set_indexed().set_fast().set_coerce()),
       R"({"indexed":true,"fieldnorms":false,"fast":true,"stored":false,"coerce":true})"},
      {FieldType::date(DateOptions().set_stored()),
       R"({"indexed":false,"fieldnorms":false,"fast":false,"stored":true,"precision":"seconds"})"},
      {FieldType::date(DateOptions().set_precision(DateTimePrecision::Microseconds)),
       R"({"indexed":false,"fieldnorms":false,"fast":false,"stored":false,"precision":"microseconds"})"},
      {FieldType::facet(FacetOptions() | STORED), R"({"stored":true})"},
      {FieldType::bytes(BytesOptions().set_fieldnorms()),
       R"({"indexed":false,"fieldnorms":true,"fast":false,"stored":false})"},
      {FieldType::json_object(JsonObjectOptions()),
       R"({"stored":false,"indexing":null,"fast":false,"expand_dots_enabled":false})"},
      {FieldType::json_object(
           JsonObjectOptions().set_indexing_options(TextFieldIndexing()).set_expand_dots_enabled().set_stored()),
       R"({"stored":true,"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"default"},"fast":false,)"
       R"("expand_dots_enabled":true})"},
      {FieldType::ip_addr(IpAddrOptions().set_indexed()),
       R"({"fast":false,"stored":false,"indexed":true,"fieldnorms":false})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(compact(row.type.options_to_json()), row.expected);
    // What is written reads back as the same options.
    const auto back = read(std::string(row.type.type_name()).c_str(), row.expected);
    // The temporary string made from type_name() lives until the end of the full expression above,
    // so its c_str() pointer stays valid throughout the call to read().
    ASSERT_TRUE(back) << back.error().to_string();
    // Equality also covers members that were not written: an absent "coerce" has to read back as
    // false, and an absent "indexing" as none.
    EXPECT_EQ(*back, row.type);
  }
}

// Members may come as an object or as an array. An array lists the values in the order in which
// the keys are written, so for IP addresses `[true, true, false, false]` sets fast and stored,
// while the same array for a bool field would set indexed and fieldnorms. Unknown object members
// are ignored, even inside "indexing" siblings and the "fast" object.
TEST(FieldOptions, ReadingDefaultsAndArrayForms) {
  // The parameters follow the order of the numeric array form, so a call can be compared with the
  // array text position by position. Coerce, the fifth element, is set separately where a row
  // needs it.
  const auto numeric = [](bool indexed, bool fieldnorms, bool fast, bool stored) {
    NumericOptions o;
    if (indexed) o = o.set_indexed();
    if (fieldnorms) o = o.set_fieldnorms();
    if (fast) o = o.set_fast();
    if (stored) o = o.set_stored();
    return o;
  };
  // For numeric and bytes fields a missing or null fieldnorms takes the value of indexed:
  // `{"indexed": true, "stored": false}` gives fieldnorms true, and an explicit false overrides
  // that. Text options may omit everything, so `{}` and `[]` both give the defaults. An empty
  // "indexing" object or array is different from null: it turns indexing on with default settings.
  // Trailing optional elements may be missing from an array, as in the four-element bool row
  // without coerce.
  const struct {
    const char* type;
    const char* text;
    FieldType expected;
  } rows[] = {
      {"text", "{}", FieldType::str(TextOptions())},
      {"text", R"({"indexing": null, "other": [1, {"x": 2}]})", FieldType::str(TextOptions())},
      {"text", R"({"indexing": {}})", FieldType::str(TextOptions().set_indexing_options(TextFieldIndexing()))},
      {"text", R"({"indexing": []})", FieldType::str(TextOptions().set_indexing_options(TextFieldIndexing()))},
      {"text", R"({"indexing": ["freq", false]})",
       FieldType::str(TextOptions().set_indexing_options(
           TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs).set_fieldnorms(false)))},
      {"text", R"({"fast": {"with_tokenizer": "raw", "x": 1}, "stored": true})",
       FieldType::str(TextOptions().set_fast(FastOptions::EnabledWithTokenizer{TokenizerName("raw")}).set_stored())},
      {"text", "[]", FieldType::str(TextOptions())},
      {"text", R"([null, true, true, true])",
       FieldType::str(TextOptions().set_stored().set_fast(FastOptions::IsEnabled{true}).set_coerce())},
      {"u64", R"({"indexed": true, "stored": false})", FieldType::u64(numeric(true, true, false, false))},
      {"u64", R"({"indexed": false, "stored": true, "fieldnorms": null})",
       FieldType::u64(numeric(false, false, false, true))},
      {"i64", R"({"indexed": true, "stored": false, "fieldnorms": false})",
       FieldType::i64(numeric(true, false, false, false))},
      {"f64", R"({"indexed": true, "stored": true, "coerce": false})", FieldType::f64(numeric(true, true, false, true))},
      {"bool", "[true, false, true, false]", FieldType::boolean(numeric(true, false, true, false))},
      {"bool", "[true, null, true, false, true]", FieldType::boolean(numeric(true, true, true, false).set_coerce())},
      {"date", R"({"indexed": true, "fieldnorms": true, "stored": false})",
       FieldType::date(DateOptions().set_indexed().set_fieldnorms())},
      {"date", R"({"indexed": false, "fieldnorms": false, "stored": false, "precision": "nanoseconds"})",
       FieldType::date(DateOptions().set_precision(DateTimePrecision::Nanoseconds))},
      {"date", R"([false, false, true, false, "milliseconds"])",
       FieldType::date(DateOptions().set_fast().set_precision(DateTimePrecision::Milliseconds))},
      {"facet", R"({"stored": true})", FieldType::facet(FacetOptions().set_stored())},
      {"facet", "[false]", FieldType::facet(FacetOptions())},
      {"bytes", R"({"indexed": true, "fast": false, "stored": false})",
       FieldType::bytes(BytesOptions().set_indexed().set_fieldnorms())},
      {"bytes", R"([false, null, true, true])", FieldType::bytes(BytesOptions().set_fast().set_stored())},
      {"json_object", R"({"stored": true, "fast": false})", FieldType::json_object(JsonObjectOptions().set_stored())},
      {"json_object", R"([false, null, true])",
       FieldType::json_object(JsonObjectOptions().set_fast(FastOptions::IsEnabled{true}))},
      {"json_object", R"({"stored": false, "fast": {"with_tokenizer": "lower"}, "indexing": {"tokenizer": "raw"}})",
       FieldType::json_object(JsonObjectOptions()
                                  .set_fast(FastOptions::EnabledWithTokenizer{TokenizerName("lower")})
                                  .set_indexing_options(TextFieldIndexing().set_tokenizer("raw")))},
      {"ip_addr", R"({"fieldnorms": true, "indexed": true, "stored": false, "fast": true})",
       FieldType::ip_addr(IpAddrOptions().set_fast().set_indexed().set_fieldnorms())},
      {"ip_addr", "[true, true, false, false]", FieldType::ip_addr(IpAddrOptions().set_fast().set_stored())},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.text);
    const auto got = read(row.type, row.text);
    ASSERT_TRUE(got) << got.error().to_string();
    // Both debug strings are printed because the JSON text in the trace does not show which
    // defaults were filled in.
    EXPECT_EQ(*got, row.expected) << got->debug_string() << " vs " << row.expected.debug_string();
  }
}

// The messages are compared in full, including the struct names in them, some of which end in
// "Deser". The length messages name the full element count even where fewer are accepted: a u64
// array of 3 is told to have 5, although 4 would do because coerce is optional.
TEST(FieldOptions, ReadingErrors) {
  // A bad "fast" value gives this one message whatever the cause: a string, a number, null, an
  // empty object, a tokenizer of the wrong type or a repeated key. The detail of the inner failure
  // does not reach the caller.
  constexpr const char* kUntagged = "data did not match any variant of untagged enum FastFieldTextOptions";
  // Required members differ by type. Dates and IP addresses must state fieldnorms, whereas numeric
  // and bytes fields derive it when it is left out. Null is accepted for "indexing" but not for
  // "stored" or "fast", and a repeated key is an error rather than the last value winning.
  const struct {
    const char* type;
    const char* text;
    const char* message;
  } rows[] = {
      {"text", "true", "invalid type: boolean `true`, expected struct TextOptions"},
      {"text", R"({"indexing": 5})", "invalid type: integer `5`, expected struct TextFieldIndexing"},
      {"text", R"({"indexing": {"record": "positions"}})",
       "unknown variant `positions`, expected one of `basic`, `freq`, `position`"},
      {"text", R"({"stored": true, "stored": false})", "duplicate field `stored`"},
      {"text", R"({"stored": null})", "invalid type: null, expected a boolean"},
      {"text", R"({"fast": "raw"})", kUntagged},
      {"text", R"({"fast": 1})", kUntagged},
      {"text", R"({"fast": {}})", kUntagged},
      {"text", R"({"fast": {"with_tokenizer": 3}})", kUntagged},
      {"text", R"({"fast": {"with_tokenizer": "a", "with_tokenizer": "b"}})", kUntagged},
      {"json_object", R"({"stored": false, "fast": null})", kUntagged},
      {"text", "[null, true, true, true, true]", "invalid length 5, expected struct TextOptions with 4 elements"},
      {"u64", R"({"indexed": true})", "missing field `stored`"},
      {"u64", R"({"stored": true})", "missing field `indexed`"},
      {"u64", "[true, true, true]", "invalid length 3, expected struct NumericOptionsDeser with 5 elements"},
      {"u64", "[true, true, true, true, true, true]",
       "invalid length 6, expected struct NumericOptionsDeser with 5 elements"},
      {"u64", "\"x\"", "invalid type: string \"x\", expected struct NumericOptionsDeser"},
      {"date", R"({"indexed": true, "stored": true})", "missing field `fieldnorms`"},
      {"date", R"({"indexed": true, "fieldnorms": true, "stored": true, "precision": "days"})",
       "unknown variant `days`, expected one of `seconds`, `milliseconds`, `microseconds`, `nanoseconds`"},
      {"date", "[true]", "invalid length 1, expected struct DateOptions with 5 elements"},
      {"facet", "{}", "missing field `stored`"},
      {"facet", "[]", "invalid length 0, expected struct FacetOptions with 1 element"},
      {"bytes", R"({"indexed": true, "stored": true})", "missing field `fast`"},
      {"bytes", "[true, true, true]", "invalid length 3, expected struct BytesOptionsDeser with 4 elements"},
      {"json_object", R"({"fast": false})", "missing field `stored`"},
      {"json_object", R"({"stored": false})", "missing field `fast`"},
      {"json_object", "[false, null]", "invalid length 2, expected struct JsonObjectOptions with 4 elements"},
      {"ip_addr", R"({"fast": true, "stored": true, "indexed": true})", "missing field `fieldnorms`"},
      {"ip_addr", "[true, true, true]", "invalid length 3, expected struct IpAddrOptions with 4 elements"},
      {"ip_addr", "null", "invalid type: null, expected struct IpAddrOptions"},
      {"date", "1.5", "invalid type: floating point `1.5`, expected struct DateOptions"},
      {"facet", "true", "invalid type: boolean `true`, expected struct FacetOptions"},
      {"bytes", "\"b\"", "invalid type: string \"b\", expected struct BytesOptionsDeser"},
      {"json_object", "-3", "invalid type: integer `-3`, expected struct JsonObjectOptions"},
      {"json_object", R"({"stored": true, "fast": true, "indexing": false})",
       "invalid type: boolean `false`, expected struct TextFieldIndexing"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.type) + " " + row.text);
    const auto got = read(row.type, row.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.message);
    EXPECT_GT(got.error().line(), 0u);  // every reading error carries its place
  }
}

TEST(FieldOptions, FastFieldErrorPointsAtTheValue) {
  const auto got = read("text", "{\n  \"stored\": true,\n  \"fast\": \"raw\"\n}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().line(), 3u);
}

// Downgrade returns the lesser of its two arguments in either order, with Basic lowest and
// WithFreqsAndPositions highest. Each level includes what the one below records, so positions
// imply frequencies.
TEST(IndexRecordOption, OrderAndDowngrade) {
  using enum IndexRecordOption;
  EXPECT_EQ(downgrade(WithFreqsAndPositions, WithFreqs), WithFreqs);
  EXPECT_EQ(downgrade(WithFreqs, WithFreqsAndPositions), WithFreqs);
  for (const auto other : {Basic, WithFreqs, WithFreqsAndPositions}) EXPECT_EQ(downgrade(Basic, other), Basic);
  EXPECT_FALSE(has_freq(Basic));
  EXPECT_TRUE(has_freq(WithFreqs));
  EXPECT_FALSE(has_positions(WithFreqs));
  EXPECT_TRUE(has_positions(WithFreqsAndPositions));
}

// The debug form shows defaults that the JSON form leaves out: text options print `coerce: false`
// here, while the written JSON has no such key. Missing indexing appears as None, and enum values
// appear under short names such as Basic and Seconds rather than their JSON spelling.
TEST(FieldOptions, DebugForms) {
  EXPECT_EQ(FieldType::str(id_options()).debug_string(),
            "Str(TextOptions { indexing: Some(TextFieldIndexing { record: Basic, fieldnorms: true, tokenizer: "
            "TokenizerName(\"raw\") }), stored: true, fast: IsEnabled(false), coerce: false })");
  EXPECT_EQ(FieldType::json_object(JsonObjectOptions().set_fast(FastOptions::EnabledWithTokenizer{TokenizerName("r")}))
                .debug_string(),
            "JsonObject(JsonObjectOptions { stored: false, indexing: None, fast: EnabledWithTokenizer { "
            "with_tokenizer: TokenizerName(\"r\") }, expand_dots_enabled: false })");
  EXPECT_EQ(FieldType::date(DateOptions()).debug_string(),
            "Date(DateOptions { indexed: false, fieldnorms: false, fast: false, stored: false, precision: Seconds })");
}

}  // namespace
}  // namespace tessary
