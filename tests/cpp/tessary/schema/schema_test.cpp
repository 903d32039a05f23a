/*
 * Exercises the schema as a whole: fields are added to a SchemaBuilder, build() consumes the
 * builder, and the resulting Schema is queried by name, by Field id and by dotted path. A field's
 * id is its position in the order of adding, which lookups and the serialized Field rely on. The
 * remaining tests cover the predicates that a FieldEntry derives from its type, and the JSON form,
 * which is read through read_schema, must reproduce an equal schema and reports bad input as an
 * error with a position.
 */
#include "tessary/src/schema/schema.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "src/common/invariant.h"

namespace tessary {
namespace {

// Ids follow the list order, starting at 0. Names must be distinct, since adding a repeated one
// throws.
Schema schema_of(std::initializer_list<const char*> names) {
  SchemaBuilder builder;
  for (const char* name : names) builder.add_text_field(name, TextOptions());
  // build() is called on an rvalue, so the builder is given up here and must not be used
  // afterwards.
  return std::move(builder).build();
}

TEST(Schema, FieldsTakeTheirPositionAsId) {
  SchemaBuilder builder;
  EXPECT_EQ(builder.add_text_field("id", TextOptions()), Field(0));
  EXPECT_EQ(builder.add_text_field("text", TextOptions()), Field(1));
  // Repeating a name in code throws an InvariantViolation, unlike a repeated name in JSON input,
  // which comes back as an error result. Another exception type would escape this handler and fail
  // the test.
  try {
    builder.add_text_field("id", TextOptions());
    FAIL() << "a repeated name must stop the build";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "Field already exists in schema id");
  }
  const Schema schema = schema_of({"id", "text"});
  EXPECT_EQ(schema.num_fields(), 2u);
  EXPECT_EQ(schema.get_field("text"), Field(1));
  EXPECT_EQ(schema.get_field_name(Field(0)), "id");
  // Lookup is case-sensitive, so "Text" does not find "text". An unknown name is an ordinary error
  // that carries the name asked for.
  const auto missing = schema.get_field("Text");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TessaryError::Kind::FieldNotFound);
  EXPECT_EQ(*missing.error().text(), "Text");
  const auto fields = schema.fields();
  // This has to stop the test on a wrong size, because the lines below index into the result.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].first, Field(1));
  EXPECT_EQ(fields[1].second->name(), "text");
  // Copies share the same fields.
  const Schema copy = schema;
  // Comparing addresses rather than values proves that a copy refers to the same entries instead
  // of duplicating them.
  EXPECT_EQ(&copy.get_field_entry(Field(1)), &schema.get_field_entry(Field(1)));
  EXPECT_EQ(Field(7).debug_string(), "Field(7)");
}

// The value 0x01020304 has four different bytes, so a wrong byte order cannot go unnoticed: the
// lowest byte, 4, comes first.
TEST(Field, BinaryFormIsLittleEndianU32) {
  VecSink sink;
  ASSERT_TRUE(serialize(Field(0x01020304), sink));
  const std::vector<std::uint8_t> buffer = sink.take();
  EXPECT_EQ(buffer, (std::vector<std::uint8_t>{4, 3, 2, 1}));
  std::span<const std::uint8_t> reader(buffer);
  EXPECT_EQ(deserialize<Field>(reader).value(), Field(0x01020304));
  // One byte short of the four a Field needs, so reading must report failure rather than return a
  // partial value.
  std::span<const std::uint8_t> short_reader = std::span<const std::uint8_t>(buffer).first(3);
  EXPECT_FALSE(deserialize<Field>(short_reader));
}

// The longest field name that ends at an unescaped dot or at the end of the path wins, and the
// rest is returned as the JSON path. With both "a" and "a.b" present, `a.b.c` gives "a.b" and "c",
// not "a" and "b.c".
TEST(Schema, FindField) {
  const Schema schema = schema_of({"a", "a.b", "attr", "", "x\\.y", "k"});
  // The field with the empty name matches only an empty path or one that starts with a dot, so
  // `b.c` finds nothing although that field exists. An escaped dot is no place to split: `k\.z.w`
  // could only match a field "k.z", never "k". A trailing backslash also prevents a match, so `a\`
  // does not find "a".
  const struct {
    const char* path;
    std::optional<std::pair<const char*, const char*>> expected;  // field name, JSON path
  } rows[] = {
      {"a.b.c", {{"a.b", "c"}}},
      {"a.b", {{"a.b", ""}}},
      {"a.x", {{"a", "x"}}},
      {"a", {{"a", ""}}},
      {"b.c", std::nullopt},
      {"a\\.b.c", {{"a.b", "c"}}},            // prefix matches only unescaped
      {"attr.x\\.y", {{"attr", "x\\.y"}}},    // the escape stays in the returned path
      {"attr.", {{"attr", ""}}},
      {"", {{"", ""}}},
      {".z", {{"", "z"}}},
      {"x\\.y.z", {{"x\\.y", "z"}}},          // a prefix as written wins over its unescaped form
      {"k\\.z.w", std::nullopt},
      {"a\\", std::nullopt},
      {"zz", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto got = schema.find_field(row.path);
    if (!row.expected) {
      EXPECT_FALSE(got);
      // Rows without an expected value must stop here, since the checks below dereference both
      // optionals.
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(schema.get_field_name(got->first), row.expected->first);
    EXPECT_EQ(got->second, row.expected->second);
  }
  // An empty path needs a field with an empty name; it is not a wildcard for the first field.
  EXPECT_FALSE(schema_of({"a"}).find_field(""));
}

// What an entry reports is derived from its type and does not simply repeat the options. Numeric
// fieldnorms count only when the field is indexed, while bytes and IP address fields report them
// without an index. A facet is indexed and fast even with default options, and an indexed JSON
// field reports no fieldnorms although its default TextFieldIndexing has them on.
TEST(FieldType, Predicates) {
  // WithFreqs is chosen because it differs from Basic: a record option taken from the index
  // settings can then be told from the fallback value.
  const TextFieldIndexing no_norms = TextFieldIndexing().set_fieldnorms(false).set_index_option(IndexRecordOption::WithFreqs);
  using O = std::optional<IndexRecordOption>;
  using enum IndexRecordOption;
  const struct {
    const char* name;
    FieldType type;
    bool indexed, fast, stored, fieldnorms;
    O record;
    IndexRecordOption record_or_basic;
    Type value_type;
  } rows[] = {
      {"text none", FieldType::str(TextOptions()), false, false, false, false, O(), Basic, Type::Str},
      {"text indexed", FieldType::str(TextOptions().set_indexing_options(no_norms).set_stored()), true, false, true,
       false, WithFreqs, WithFreqs, Type::Str},
      {"text fast tokenizer",
       FieldType::str(TextOptions().set_fast(FastFieldTextOptions::EnabledWithTokenizer{TokenizerName("raw")})), false,
       true, false, false, O(), Basic, Type::Str},
      {"u64 fieldnorms without index", FieldType::u64(NumericOptions().set_fieldnorms()), false, false, false, false,
       O(), Basic, Type::U64},
      {"i64 indexed", FieldType::i64(NumericOptions().set_indexed().set_fieldnorms().set_fast()), true, true, false,
       true, Basic, Basic, Type::I64},
      {"f64", FieldType::f64(NumericOptions().set_stored()), false, false, true, false, O(), Basic, Type::F64},
      {"bool", FieldType::boolean(NumericOptions().set_indexed()), true, false, false, false, Basic, Basic,
       Type::Bool},
      {"date", FieldType::date(DateOptions().set_indexed().set_fieldnorms()), true, false, false, true, Basic, Basic,
       Type::Date},
      {"facet", FieldType::facet(FacetOptions()), true, true, false, false, Basic, Basic, Type::Facet},
      {"bytes norms alone", FieldType::bytes(BytesOptions().set_fieldnorms()), false, false, false, true, O(), Basic,
       Type::Bytes},
      {"json indexed", FieldType::json_object(JsonObjectOptions().set_indexing_options(TextFieldIndexing())), true,
       false, false, false, Basic, Basic, Type::Json},
      {"json fast", FieldType::json_object(JsonObjectOptions().set_fast(FastFieldTextOptions::IsEnabled{true})), false,
       true, false, false, O(), Basic, Type::Json},
      {"ip norms alone", FieldType::ip_addr(IpAddrOptions().set_fieldnorms().set_fast()), false, true, false, true,
       O(), Basic, Type::IpAddr},
      {"ip indexed", FieldType::ip_addr(IpAddrOptions().set_indexed()), true, false, false, false, Basic, Basic,
       Type::IpAddr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const FieldEntry entry("f", row.type);
    EXPECT_EQ(entry.is_indexed(), row.indexed);
    EXPECT_EQ(entry.is_fast(), row.fast);
    EXPECT_EQ(entry.is_stored(), row.stored);
    EXPECT_EQ(entry.has_fieldnorms(), row.fieldnorms);
    // This getter yields no value for a field without an index, whereas the one below it falls
    // back to Basic and so cannot show whether the field is indexed.
    EXPECT_EQ(row.type.get_index_record_option(), row.record);
    EXPECT_EQ(row.type.index_record_option(), row.record_or_basic);
    EXPECT_EQ(row.type.value_type(), row.value_type);
    EXPECT_EQ(row.type.is_json(), row.value_type == Type::Json);
  }
}

// Malformed JSON and a well-formed but invalid schema both come back as the same Result type, so
// tests can handle them alike.
json::Result<Schema> read_schema(std::string_view text) {
  ASSIGN_OR_RETURN(const json::Value value, json::parse(text));
  return Schema::from_json(value);
}

TEST(Schema, JsonForm) {
  SchemaBuilder builder;
  builder.add_text_field("id", TextOptions().set_indexing_options(TextFieldIndexing().set_tokenizer("raw")) | STORED);
  builder.add_field(FieldEntry("n", FieldType::u64(NumericOptions().set_fast())));
  const Schema schema = std::move(builder).build();
  // The adjacent raw literals join into one compact line without spaces, and it must match the
  // writer's output byte for byte, including the order name, type, options.
  const std::string expected =
      R"([{"name":"id","type":"text","options":{"indexing":{"record":"basic","fieldnorms":true,"tokenizer":"raw"},)"
      R"("stored":true,"fast":false}},{"name":"n","type":"u64","options":{"indexed":false,"fieldnorms":false,)"
      R"("fast":true,"stored":false}}])";
  EXPECT_EQ(*json::to_string(schema.to_json()), expected);
  const auto back = read_schema(expected);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, schema);

  // An empty schema stays `[]` even in the pretty form, with no line break between the brackets.
  EXPECT_EQ(*json::to_string_pretty(Schema().to_json()), "[]");
  const auto empty = read_schema("[]");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->num_fields(), 0u);

  // Members in another order, and unknown members, read the same.
  const auto reordered = read_schema(
      R"([{"options": {"stored": true, "indexing": {"tokenizer": "raw"}}, "extra": {"deep": [1]}, "type": "text",)"
      R"( "name": "id"}, {"type": "u64", "name": "n", "options": [false, false, true, false]}])");
  // Here "options" comes before "type" in the first entry, so reading cannot depend on the type
  // being known first. The missing record and fieldnorms take their defaults, and the array
  // `[false, false, true, false]` sets only fast, which gives the same two fields as before.
  ASSERT_TRUE(reordered) << reordered.error().to_string();
  EXPECT_EQ(*reordered, schema);
}

// A field entry must be an object: `["id", "text", {}]` is refused, although the options inside an
// entry may be an array. The last row uses valid options in both entries, so the repeated name is
// the only thing left to report.
TEST(Schema, JsonReadingErrors) {
  const struct {
    const char* text;
    const char* message;
  } rows[] = {
      {"{}", "invalid type: map, expected struct Schema"},
      {"[1]", "invalid type: integer `1`, expected struct FieldEntry"},
      {R"([["id", "text", {}]])", "invalid type: sequence, expected struct FieldEntry"},
      {R"([{"type": "text", "options": {}}])", "missing field `name`"},
      {R"([{"name": "a", "name": "b", "type": "text", "options": {}}])", "duplicate field `name`"},
      {R"([{"name": 5, "type": "text", "options": {}}])", "invalid type: integer `5`, expected a string"},
      {R"([{"name": "a", "options": {}}])", "missing field `type`"},
      {R"([{"name": "a", "type": "text"}])", "missing field `options`"},
      {R"([{"name": "a", "type": "text", "type": "u64", "options": {}}])", "duplicate field `type`"},
      {R"([{"name": "a", "type": "text", "options": {}, "options": {}}])", "duplicate field `options`"},
      {R"([{"name": "a", "type": "keyword", "options": {}}])",
       "unknown variant `keyword`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, `facet`, `bytes`, "
       "`json_object`, `ip_addr`"},
      {R"([{"name": "a", "type": "u64", "options": {"indexed": true}}])", "missing field `stored`"},
      {R"([{"name": "a", "type": "text", "options": {}}, {"name": "a", "type": "u64", "options": [true, true, true, true]}])",
       "duplicate field name `a` in schema"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto got = read_schema(row.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.message);
    EXPECT_EQ(got.error().line(), 1u);
    EXPECT_GT(got.error().column(), 0u);
  }
}

// Random schemas over every field type and option: writing, reading and
// writing again gives the same text, and the schema read equals the one built.
TEST(Schema, RandomSchemasRoundTrip) {
  // The fixed seed makes the run repeatable. The lambdas below all draw from this one generator by
  // reference, so adding or removing a single draw changes each schema generated after it.
  std::mt19937 rng(2024);
  const auto coin = [&] { return (rng() & 1) != 0; };
  const auto indexing = [&]() -> std::optional<TextFieldIndexing> {
    if (coin()) return std::nullopt;
    // The last name mixes non-ASCII letters, a space and quotes, so writing and reading must also
    // get string escaping right.
    const char* tokenizers[] = {"default", "raw", "en_stem", "whitespace", "ünï \"q\""};
    // The cast relies on the three record options having the values 0 to 2.
    return TextFieldIndexing()
        .set_index_option(static_cast<IndexRecordOption>(rng() % 3))
        .set_fieldnorms(coin())
        .set_tokenizer(tokenizers[rng() % 5]);
  };
  const auto fast_text = [&]() -> FastFieldTextOptions {
    // The two coin() calls are separate draws: half the results are a plain flag, split between
    // true and false, and the other half name a tokenizer.
    if (coin()) return FastFieldTextOptions::IsEnabled{coin()};
    return FastFieldTextOptions::EnabledWithTokenizer{TokenizerName(coin() ? "raw" : "lower")};
  };
  const auto numeric = [&] {
    NumericOptions o;
    if (coin()) o = o.set_indexed();
    if (coin()) o = o.set_fieldnorms();
    if (coin()) o = o.set_fast();
    if (coin()) o = o.set_stored();
    if (coin()) o = o.set_coerce();
    return o;
  };
  for (int round = 0; round < 200; ++round) {
    SchemaBuilder builder;
    // Between 0 and 11 fields, so empty schemas are covered as well.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // The loop index keeps names distinct, which matters because add_field takes them into one
      // schema. The optional suffix adds a dot and a backslash to the name without making two
      // names equal.
      std::string name = std::to_string(i);
      if (coin()) name.append(".x\\y");
      FieldType type = FieldType::str(TextOptions());
      // Cases 0 to 8 are listed and the default handles 9. A new field type needs a larger modulus
      // as well as its own case, otherwise it would never be drawn.
      switch (rng() % 10) {
        case 0: {
          TextOptions o = TextOptions().set_fast(fast_text());
          if (auto ix = indexing()) o = o.set_indexing_options(*ix);
          if (coin()) o = o.set_stored();
          if (coin()) o = o.set_coerce();
          type = FieldType::str(o);
          break;
        }
        case 1:
          type = FieldType::u64(numeric());
          break;
        case 2:
          type = FieldType::i64(numeric());
          break;
        case 3:
          type = FieldType::f64(numeric());
          break;
        case 4:
          type = FieldType::boolean(numeric());
          break;
        case 5: {
          // As with the record options, the cast relies on the four precisions having the values 0
          // to 3.
          DateOptions o = DateOptions().set_precision(static_cast<DateTimePrecision>(rng() % 4));
          if (coin()) o = o.set_indexed();
          if (coin()) o = o.set_fieldnorms();
          if (coin()) o = o.set_fast();
          if (coin()) o = o.set_stored();
          type = FieldType::date(o);
          break;
        }
        case 6:
          type = FieldType::facet(coin() ? FacetOptions().set_stored() : FacetOptions());
          break;
        case 7: {
          BytesOptions o;
          if (coin()) o = o.set_indexed();
          if (coin()) o = o.set_fieldnorms();
          if (coin()) o = o.set_fast();
          if (coin()) o = o.set_stored();
          type = FieldType::bytes(o);
          break;
        }
        case 8: {
          JsonObjectOptions o = JsonObjectOptions().set_fast(fast_text());
          if (auto ix = indexing()) o = o.set_indexing_options(*ix);
          if (coin()) o = o.set_stored();
          if (coin()) o = o.set_expand_dots_enabled();
          type = FieldType::json_object(o);
          break;
        }
        default: {
          IpAddrOptions o;
          if (coin()) o = o.set_indexed();
          if (coin()) o = o.set_fieldnorms();
          if (coin()) o = o.set_fast();
          if (coin()) o = o.set_stored();
          type = FieldType::ip_addr(o);
          break;
        }
      }
      builder.add_field(FieldEntry(std::move(name), std::move(type)));
    }
    const Schema schema = std::move(builder).build();
    const std::string first = *json::to_string_pretty(schema.to_json());
    const auto back = read_schema(first);
    // On failure the generated JSON is printed too, because the input is random and appears
    // nowhere in the source.
    ASSERT_TRUE(back) << back.error().to_string() << "\n" << first;
    EXPECT_EQ(*back, schema);
    // Comparing the text as well as the schemas shows that writing is stable: nothing is gained,
    // lost or reordered by one pass through the reader.
    EXPECT_EQ(*json::to_string_pretty(back->to_json()), first);
  }
}

}  // namespace
}  // namespace tessary
