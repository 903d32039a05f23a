/*
 * Fixes the byte format of stored values and documents and checks how damaged input is refused. A
 * value is a type code followed by its payload, and a document is a count followed by pairs of
 * field id and value. Most tests run through the small encode and decode helpers, while others
 * drive the array, object and document serializers directly. Expected bytes are written out by
 * hand, since stored data must stay readable when the code changes. Broken input has to end in an
 * error value, not in an exception or a crash.
 */
#include "tessary/src/document/stored_document.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tessary/src/schema/schema.h"
#include "tessary/src/schema/text_options.h"

namespace tessary::document {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode_value(const OwnedValue& value) {
  Bytes out;
  EXPECT_TRUE(BinaryValueSerializer(out).serialize_value(value).has_value());
  return out;
}

// The reader moves forward as the value is decoded and is then discarded, so bytes left over after
// the value go unnoticed here. Tests that care about the remainder call the deserializer
// themselves.
DeserializeResult<OwnedValue> decode_value(const Bytes& bytes, DocStoreVersion version = DocStoreVersion::V2) {
  std::span<const std::uint8_t> reader(bytes);
  return deserialize_owned_value(reader, version);
}

// The I/O error text inside a CorruptedValue, or "" for other errors.
std::string corrupted_text(const DeserializeError& error) {
  const auto* corrupted = std::get_if<DeserializeError::CorruptedValue>(&error.variant());
  // The expected texts in these tests are not empty, so an error of another kind fails the
  // comparison instead of passing by accident.
  return corrupted ? corrupted->io_error->message() : std::string();
}

// Field ids follow the order of adding, so "id" is Field(0) and "text" is Field(1) throughout
// these tests. Only the second can be left unstored.
Schema id_and_text_schema(bool text_stored) {
  SchemaBuilder builder;
  builder.add_text_field("id", TextOptions().set_stored());
  builder.add_text_field("text", text_stored ? TextOptions().set_stored() : TextOptions());
  return std::move(builder).build();
}

TEST(StoredValue, GoldenEncodings) {
  Ipv6Addr localhost;
  localhost.octets[15] = 1;
  struct Case {
    const char* name;
    OwnedValue value;
    Bytes bytes;
  };
  // Numbers are little-endian: 258 is 1 * 256 + 2 and gives 2, 1. The float 1.0 has the bits
  // 0x3FF0 followed by zeros and is stored with the top bit flipped, hence 0xF0, 0xBF at the end.
  // The address ::1 is written last octet first. An object counts keys and values separately, so a
  // single entry has count 2, and its key is a full string value with its own code 0x00.
  const Case cases[] = {
      {"f64 1.0", OwnedValue(1.0), {0x06, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {"ip ::1", OwnedValue(localhost), {0x0A, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"object k=true", OwnedValue(OwnedObject{{"k", OwnedValue(true)}}), {0x0D, 0x82, 0x00, 0x81, 'k', 0x09, 0x01}},
      {"null", OwnedValue(), {0x0B}},
      {"string", OwnedValue("ab"), {0x00, 0x82, 'a', 'b'}},
      {"u64", OwnedValue(std::uint64_t{258}), {0x01, 2, 1, 0, 0, 0, 0, 0, 0}},
      {"i64 -1", OwnedValue(std::int64_t{-1}), {0x02, 255, 255, 255, 255, 255, 255, 255, 255}},
      {"date", OwnedValue(DateTime::from_timestamp_nanos(1)), {0x05, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"bytes", OwnedValue(Bytes{9}), {0x04, 0x81, 9}},
      {"array", OwnedValue(OwnedArray{OwnedValue(false), OwnedValue()}), {0x0C, 0x82, 0x09, 0x00, 0x0B}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode_value(c.value), c.bytes) << c.name;
    // Decoding starts from the handwritten bytes and not from the encoder's output, so a mistake
    // shared by both directions still shows.
    const auto decoded = decode_value(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_EQ(*decoded, c.value) << c.name;
  }
}

TEST(StoredValue, DecodingErrors) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  // Lengths and counts end at the byte with the high bit set. In the huge array, eight bytes 0x7F
  // and then 0x81 give 2^57 - 1 elements, of which one is present. The decoder has to run into the
  // end of input, so it must not reserve memory for the claimed count. The truncated string
  // likewise claims 5 bytes and has 2.
  const Case cases[] = {
      {"no code", {}, "failed to fill whole buffer"},
      {"code 14", {0x0E}, "No field type is associated with code 14"},
      {"extended 1", {0x07, 0x01}, "No extended field type is associated with code 1"},
      {"extended missing", {0x07}, "failed to fill whole buffer"},
      {"bool 2", {0x09, 0x02}, "invalid bool value on deserialization, data corrupted"},
      {"short u64", {0x01, 1, 2, 3}, "failed to fill whole buffer"},
      {"bad utf8", {0x00, 0x81, 0xFF}, "stream did not contain valid UTF-8"},
      {"truncated string", {0x00, 0x85, 'a', 'b'}, "failed to fill whole buffer"},
      {"odd object count", {0x0D, 0x81, 0x00, 0x81, 'k'}, "object with an odd number of elements (1)"},
      {"huge array count", {0x0C, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81, 0x0B}, "failed to fill whole buffer"},
      {"bad pretok json", {0x07, 0x00, 0x81, '{'}, "Failed to parse string data as PreTokenizedString."},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_value(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(corrupted_text(decoded.error()), c.text) << c.name;
  }
  // An object key that is not a string.
  const auto mismatch = decode_value({0x0D, 0x82, 0x0B, 0x0B});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().to_string(), "Type Mismatch: Expected String but found Null");
}

TEST(StoredValue, DatesFollowTheStoreVersion) {
  // 0x0F4240 is 1,000,000. V2 takes the number as nanoseconds, V1 as microseconds, so the same
  // bytes give 1,000,000 or 1,000,000,000 ns.
  const Bytes bytes{0x05, 0x40, 0x42, 0x0F, 0, 0, 0, 0, 0};  // 1,000,000
  EXPECT_EQ(*decode_value(bytes, DocStoreVersion::V2), OwnedValue(DateTime::from_timestamp_nanos(1'000'000)));
  EXPECT_EQ(*decode_value(bytes, DocStoreVersion::V1), OwnedValue(DateTime::from_timestamp_nanos(1'000'000'000)));
  // Microseconds that overflow as nanoseconds wrap rather than trap.
  const Bytes big{0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  EXPECT_TRUE(decode_value(big, DocStoreVersion::V1).has_value());
}

// The JSON text follows code 0x08 without a length, so the parser itself has to find the end of
// the object and leave the reader right behind the closing brace. Keys come out sorted, and a date
// text becomes a date value.
TEST(StoredValue, LegacyJsonObjectIsSortedAndConverted) {
  const std::string json = R"({"b": "x", "a": "2024-01-01T00:00:00Z"} trailing)";
  Bytes bytes{0x08};
  bytes.insert(bytes.end(), json.begin(), json.end());
  std::span<const std::uint8_t> reader(bytes);
  const auto decoded = deserialize_owned_value(reader, DocStoreVersion::V2);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  const OwnedValue expected(OwnedObject{{"a", OwnedValue(DateTime::from_timestamp_nanos(1704067200'000'000'000))},
                                        {"b", OwnedValue("x")}});
  EXPECT_EQ(*decoded, expected);
  EXPECT_EQ(std::string(reader.begin(), reader.end()), " trailing");

  const std::string bad = R"({"a": )";
  Bytes bad_bytes{0x08};
  bad_bytes.insert(bad_bytes.end(), bad.begin(), bad.end());
  const auto refused = decode_value(bad_bytes);
  ASSERT_FALSE(refused.has_value());
  // A JSON failure carries the parser's message as a custom error, so corrupted_text() would
  // return "" for it. The column is left open in the check below.
  EXPECT_TRUE(std::holds_alternative<DeserializeError::Custom>(refused.error().variant()));
  EXPECT_NE(refused.error().to_string().find(" at line 1 column "), std::string::npos);
}

TEST(StoredValue, ArrayAndObjectSerializersCheckTheirCounts) {
  Bytes out;
  // The count is written at the start, before any element is known, so end() is what makes sure
  // the promise was kept. After a failed end() the serializer can still be used: the missing
  // element is added and the second end() succeeds.
  auto array = BinaryArraySerializer::begin(out, 2);
  ASSERT_TRUE(array.serialize_value(OwnedValue(false)).has_value());
  const auto short_array = array.end();
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().message(),
            "Unexpected number of entries written to serializer, expected 2 entries, got 1 entries");
  ASSERT_TRUE(array.serialize_value(OwnedValue()).has_value());
  ASSERT_TRUE(array.end().has_value());
  EXPECT_EQ(out, (Bytes{0x0C, 0x82, 0x09, 0x00, 0x0B}));

  Bytes object_bytes;
  // The caller gives the number of entries, and the serializer writes twice that, so 1 becomes
  // 0x82.
  auto object = BinaryObjectSerializer::begin(object_bytes, 1);
  ASSERT_TRUE(object.serialize_entry("k", OwnedValue(true)).has_value());
  ASSERT_TRUE(object.end().has_value());
  EXPECT_EQ(object_bytes, (Bytes{0x0D, 0x82, 0x00, 0x81, 'k', 0x09, 0x01}));

  // Read back element by element, past the code bytes.
  std::span<const std::uint8_t> reader = std::span<const std::uint8_t>(out).subspan(1);
  auto elements = BinaryArrayDeserializer::from_reader(reader, DocStoreVersion::V2);
  ASSERT_TRUE(elements.has_value());
  // The outer dereference yields the optional inside the result, the inner one the element. The
  // end of the array is a successful result with an empty optional, which keeps it apart from a
  // read error.
  EXPECT_EQ(**elements->next_element(), OwnedValue(false));
  EXPECT_EQ(**elements->next_element(), OwnedValue());
  EXPECT_FALSE(elements->next_element()->has_value());
  std::span<const std::uint8_t> object_reader = std::span<const std::uint8_t>(object_bytes).subspan(1);
  auto entries = BinaryObjectDeserializer::from_reader(object_reader, DocStoreVersion::V2);
  ASSERT_TRUE(entries.has_value());
  const auto entry = entries->next_entry();
  ASSERT_TRUE(entry.has_value() && entry->has_value());
  EXPECT_EQ((*entry)->first, "k");
  EXPECT_EQ((*entry)->second, OwnedValue(true));
  EXPECT_FALSE(entries->next_entry()->has_value());
  // 0x83 announces three elements, which cannot form pairs. The refusal comes from from_reader()
  // itself, as there is nothing behind the count to read.
  const Bytes odd{0x83};
  std::span<const std::uint8_t> odd_reader(odd);
  EXPECT_FALSE(BinaryObjectDeserializer::from_reader(odd_reader, DocStoreVersion::V2).has_value());
}

TEST(StoredDocument, OnlyStoredFieldsAreWritten) {
  CompactDoc doc;
  doc.add_field_value(Field(0), std::string_view("a"));
  doc.add_field_value(Field(1), std::string_view("not stored"));
  Bytes out;
  ASSERT_TRUE(BinaryDocumentSerializer(out, id_and_text_schema(false)).serialize_doc(doc).has_value());
  // The count is 1 and not 2, because it has to cover only the values that are written. Four bytes
  // of field id 0 follow, then string code 0x00, length 0x81 and the text.
  EXPECT_EQ(out, (Bytes{0x81, 0, 0, 0, 0, 0x00, 0x81, 'a'}));

  CompactDoc unstored;
  unstored.add_field_value(Field(1), std::string_view("x"));
  Bytes empty;
  ASSERT_TRUE(BinaryDocumentSerializer(empty, id_and_text_schema(false)).serialize_doc(unstored).has_value());
  // A document without stored values is still one byte long, a count of 0, and so differs from
  // empty input.
  EXPECT_EQ(empty, Bytes{0x80});
  const auto back = deserialize_compact_doc(empty, DocStoreVersion::V2);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->len(), 0u);
}

TEST(StoredDocument, PreTokenizedValueReadsBackAsItsText) {
  PreTokenizedString pre{"Hello world", {}};
  pre.tokens.push_back({0, 5, 0, "hello", 1});
  CompactDoc doc;
  // Field 1 is stored under this schema. With id_and_text_schema(false) the value would be left
  // out and there would be nothing to read back.
  doc.add_field_value(Field(1), OwnedValue(pre));
  Bytes out;
  ASSERT_TRUE(BinaryDocumentSerializer(out, id_and_text_schema(true)).serialize_doc(doc).has_value());
  const auto back = deserialize_compact_doc(out, DocStoreVersion::V2);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get_first(Field(1))->as_value().as_str(), "Hello world");
  // Outside a stored document a pre-tokenized value keeps its tokens.
  const auto value = decode_value(encode_value(OwnedValue(pre)));
  EXPECT_EQ(*value, OwnedValue(pre));
}

TEST(StoredDocument, TruncatedIdIsAnErrorNotAShorterId) {
  CompactDoc doc;
  doc.add_field_value(Field(0), std::string_view("record-42"));
  Bytes out;
  ASSERT_TRUE(BinaryDocumentSerializer(out, id_and_text_schema(true)).serialize_doc(doc).has_value());
  // Tries every proper prefix, including the empty one, which lacks even the count. The whole
  // document is 1 + 4 + 1 + 1 + 9 = 16 bytes, so the later cuts fall inside the text, where a
  // lenient reader would return a shorter id.
  for (std::size_t cut = 0; cut < out.size(); ++cut) {
    const Bytes truncated(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(cut));
    const auto back = deserialize_compact_doc(truncated, DocStoreVersion::V2);
    EXPECT_FALSE(back.has_value()) << "cut at " << cut;
  }
}

TEST(StoredDocument, FieldIdAboveU16IsCorruptionNotACrash) {
  // The id is little-endian, so 0, 0, 1, 0 is 65536. CompactDoc throws InvariantViolation for such
  // an id, so the reader has to check it before adding the value.
  const Bytes bytes{0x81, 0x00, 0x00, 0x01, 0x00, 0x0B};  // field 65536
  const auto back = deserialize_compact_doc(bytes, DocStoreVersion::V2);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(corrupted_text(back.error()), "stored field id 65536 is above 65535");
}

TEST(StoredDocument, DeepNestingIsCorruptionNotAStackOverflow) {
  Bytes bytes;
  // Each round opens an array of one element, and the final null closes the chain. The input is
  // well formed, so depth alone is the reason for refusing it.
  for (int i = 0; i < 100000; ++i) {
    bytes.push_back(0x0C);
    bytes.push_back(0x81);
  }
  bytes.push_back(0x0B);
  const auto decoded = decode_value(bytes);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(corrupted_text(decoded.error()), "stored value nested too deeply");
}

// Flipping and truncating the bytes of stored documents gives values or
// errors, never a crash or a read outside the input.
TEST(StoredDocument, CorruptionSweep) {
  CompactDoc doc;
  doc.add_field_value(Field(0), std::string_view("id-1"));
  doc.add_field_value(Field(1), OwnedValue(OwnedObject{{"k", OwnedValue(OwnedArray{OwnedValue(1.5), OwnedValue("s")})},
                                                       {"n", OwnedValue(std::int64_t{-3})}}));
  doc.add_field_value(Field(1), OwnedValue(Facet::from_text("/x/y").value()));
  Bytes good;
  ASSERT_TRUE(BinaryDocumentSerializer(good, id_and_text_schema(true)).serialize_doc(doc).has_value());
  // The fixed seed makes each run use the same noise, so a failure can be repeated.
  std::mt19937 rng(7);
  // Covers each single-bit flip and each shorter prefix, the prefixes under V1 so that the older
  // date path is run too. Results are dropped, because a changed byte may still form a valid
  // document.
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes flipped = good;
      flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
      (void)deserialize_compact_doc(flipped, DocStoreVersion::V2);
    }
    (void)deserialize_compact_doc(std::span<const std::uint8_t>(good.data(), i), DocStoreVersion::V1);
  }
  for (int round = 0; round < 2000; ++round) {
    Bytes noise(rng() % 64);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    (void)deserialize_compact_doc(noise, DocStoreVersion::V2);
  }
}

}  // namespace
}  // namespace tessary::document
