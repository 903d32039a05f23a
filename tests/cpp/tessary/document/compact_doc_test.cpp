/*
 * Builds compact documents from text, owned values and parsed JSON, then checks both the exact
 * packed bytes and what is read back from them. Adding a value appends its bytes to the node data
 * and one entry of field, type and address to the table, and reads start from that entry. The
 * checks compare addresses and raw bytes as well as values, so a change of layout fails here even
 * if writer and reader still agree. The last tests cover the way JSON and RFC 3339 text turn into
 * owned values, which the earlier ones use as input.
 */
#include "tessary/src/document/compact_doc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/common/json.h"
#include "tessary/src/document/owned_value.h"
#include "tessary/src/document/rfc3339.h"

namespace tessary::document {
namespace {


// A field entry copied out of the packed table (whose members must not be
// bound to references).
struct Entry {
  std::uint16_t field;
  ValueType type;
  std::uint32_t addr;
};
// Copies the entry by value and then its members into plain ones, because EXPECT_EQ takes its
// arguments by reference. The index is not checked, so it must be below doc.len().
Entry entry_at(const CompactDoc& doc, std::size_t i) {
  const FieldValueAddr e = doc.field_values()[i];
  return Entry{e.field, e.type_id, e.val_addr};
}

// ASSERT_TRUE returns void and cannot be used in a function that returns a value, so callers must
// pass valid JSON.
OwnedValue parse_json(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value());
  return OwnedValue::from_json(*value);
}

TEST(CompactDoc, TwoTextValuesPackIntoNodeData) {
  CompactDoc doc;
  doc.add_field_value(Field(0), std::string_view("a"));
  doc.add_field_value(Field(1), OwnedValue("b c"));
  const std::vector<std::uint8_t> node(doc.node_data().begin(), doc.node_data().end());
  // A text node is a length followed by its bytes. The high bit marks the last byte of the length,
  // so 0x81 is length 1 and 0x83 is length 3. The first node takes two bytes, which puts the
  // second at address 2.
  EXPECT_EQ(node, (std::vector<std::uint8_t>{0x81, 'a', 0x83, 'b', ' ', 'c'}));
  ASSERT_EQ(doc.field_values().size(), 2u);
  EXPECT_EQ(entry_at(doc, 0).field, 0);
  EXPECT_EQ(entry_at(doc, 0).type, ValueType::Str);
  EXPECT_EQ(entry_at(doc, 0).addr, 0u);
  EXPECT_EQ(entry_at(doc, 1).field, 1);
  EXPECT_EQ(entry_at(doc, 1).addr, 2u);
  EXPECT_EQ(doc.get_first(Field(1))->as_value().as_str(), "b c");
}

// Each length byte carries 7 bits, so 127 is the last length with one byte, 128 the first with
// two, 16,383 (2^14 - 1) the last with two and 16,384 the first with three. Length 0 must read
// back as an empty text, not as a missing value.
TEST(CompactDoc, TextOfEveryLengthClassReadsBackAndSizingChangesNoByte) {
  // Lengths whose prefix takes one, two and three bytes, at the edges.
  for (const std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{127}, std::size_t{128},
                                std::size_t{16'383}, std::size_t{16'384}, std::size_t{70'000}}) {
    const std::string text(len, 'x');
    CompactDoc plain;
    plain.add_field_value(Field(0), std::string_view("id"));
    plain.add_field_value(Field(1), std::string_view(text));
    // The second figure covers the two bytes of "id", the text and 10 more for the length
    // prefixes, which need at most 1 + 3 here.
    CompactDoc sized = CompactDoc::with_capacity(2, 2 + text.size() + 10);
    sized.add_field_value(Field(0), std::string_view("id"));
    sized.add_field_value(Field(1), std::string_view(text));
    for (const CompactDoc* doc : {&plain, &sized}) {
      const std::optional<CompactDocValue> value = doc->get_first(Field(1));
      ASSERT_TRUE(value.has_value()) << len;
      EXPECT_EQ(value->as_value().as_str(), std::optional<std::string_view>(text)) << len;
    }
    // Reserving space may change only when memory is allocated, so both the node bytes and every
    // table entry have to match the document that grew by itself.
    EXPECT_TRUE(std::ranges::equal(sized.node_data(), plain.node_data())) << len;
    ASSERT_EQ(sized.len(), plain.len());
    for (std::size_t i = 0; i < plain.len(); ++i) {
      EXPECT_EQ(entry_at(sized, i).field, entry_at(plain, i).field);
      EXPECT_EQ(entry_at(sized, i).type, entry_at(plain, i).type);
      EXPECT_EQ(entry_at(sized, i).addr, entry_at(plain, i).addr);
    }
  }
}

// 65536 is the first id that no longer fits the 16-bit field of an entry. The refusal has to come
// before anything is appended, so the length and the node bytes are compared with their state
// before the call, and the document must still accept 65535 afterwards.
TEST(CompactDoc, FieldIdAboveU16IsRefusedAndLeavesTheDocument) {
  CompactDoc doc;
  doc.add_field_value(Field(3), OwnedValue(std::int64_t{7}));
  const std::vector<std::uint8_t> before(doc.node_data().begin(), doc.node_data().end());
  try {
    doc.add_field_value(Field(65536), OwnedValue("x"));
    FAIL() << "field 65536 accepted";
  } catch (const quorvex::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "support only up to u16::MAX field ids");
  }
  EXPECT_EQ(doc.len(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(doc.node_data().begin(), doc.node_data().end()), before);
  doc.add_field_value(Field(65535), OwnedValue(true));
  EXPECT_EQ(doc.len(), 2u);
}

// These values live in the table entry itself: the address slot holds 1 for true and 0 for null.
// Such an address is therefore not an offset into the node data, and the type has to be looked at
// first.
TEST(CompactDoc, BoolAndNullTakeNoNodeBytes) {
  CompactDoc doc;
  doc.add_field_value(Field(0), OwnedValue(true));
  doc.add_field_value(Field(0), OwnedValue());
  EXPECT_TRUE(doc.node_data().empty());
  EXPECT_EQ(entry_at(doc, 0).type, ValueType::Bool);
  EXPECT_EQ(entry_at(doc, 0).addr, 1u);
  EXPECT_EQ(entry_at(doc, 1).type, ValueType::Null);
  EXPECT_EQ(entry_at(doc, 1).addr, 0u);
}

TEST(CompactDoc, ArrayChildrenAreWrittenBeforeTheArrayNode) {
  CompactDoc doc;
  doc.add_field_value(Field(0), parse_json(R"([1, "x"])"));
  // I64 node at 0 (8 bytes), Str node at 8, then the Array node listing
  // (I64, 0) and (Str, 8).
  const std::vector<std::uint8_t> expected{1, 0, 0, 0, 0, 0, 0, 0, 0x81, 'x', 0x84, 3, 0x80, 1, 0x88};
  EXPECT_EQ(std::vector<std::uint8_t>(doc.node_data().begin(), doc.node_data().end()), expected);
  EXPECT_EQ(entry_at(doc, 0).type, ValueType::Array);
  EXPECT_EQ(entry_at(doc, 0).addr, 10u);
}

TEST(CompactDoc, EveryValueKindReadsBack) {
  // The first and last octets differ, so an address stored or read in reversed order would not
  // compare equal.
  Ipv6Addr ip;
  ip.octets[15] = 1;
  ip.octets[0] = 0xfe;
  PreTokenizedString pre{"hello", {}};
  pre.tokens.push_back({0, 5, 0, "hello", 1});
  // Checks further down pick values by position (2, 5, 7, 8, 11 and 12), so a new kind belongs at
  // the end of the list.
  const std::vector<OwnedValue> values{
      OwnedValue(),
      OwnedValue("text"),
      OwnedValue(pre),
      OwnedValue(std::uint64_t{18446744073709551615ull}),
      OwnedValue(std::int64_t{-5}),
      OwnedValue(-1.25),
      OwnedValue(false),
      OwnedValue(DateTime::from_timestamp_nanos(-123456789)),
      OwnedValue(Facet::from_text("/a/b").value()),
      OwnedValue(std::vector<std::uint8_t>{0, 255, 7}),
      OwnedValue(OwnedArray{OwnedValue("x"), OwnedValue(OwnedArray{OwnedValue(std::int64_t{1})})}),
      OwnedValue(OwnedObject{{"k", OwnedValue(true)}, {"k", OwnedValue("dup")}, {"n", OwnedValue()}}),
      OwnedValue(ip),
  };
  CompactDoc doc;
  for (const OwnedValue& v : values) doc.add_field_value(Field(4), v);
  // Copying the document's values into another document and reading them
  // as owned values round-trips every kind.
  const auto all = doc.get_all(Field(4));
  ASSERT_EQ(all.size(), values.size());
  CompactDoc copy;
  for (const CompactDocValue& v : all) copy.add_field_value(Field(9), v);
  // The bytes match although the copy uses field 9 instead of 4, since the field id is kept in the
  // table and not in the nodes.
  EXPECT_EQ(std::vector<std::uint8_t>(copy.node_data().begin(), copy.node_data().end()),
            std::vector<std::uint8_t>(doc.node_data().begin(), doc.node_data().end()));
  const auto view = all[7].as_value();
  EXPECT_EQ(view.as_datetime()->into_timestamp_nanos(), -123456789);
  EXPECT_EQ(all[12].as_value().as_ip_addr()->octets, ip.octets);
  EXPECT_EQ(all[2].as_value().into_pre_tokenized_text()->tokens, pre.tokens);
  EXPECT_EQ(all[8].as_value().as_facet(), Facet::from_text("/a/b").value().encoded_str());
  EXPECT_EQ(all[5].as_value().as_f64(), -1.25);
  // The view is kept in a variable because the loop asks it for as_object() on every turn and
  // relies on the position being remembered there. A fresh view each time would start again at the
  // first key. The repeated key "k" must come out twice, in insertion order.
  auto object = all[11].as_value();
  std::vector<std::string> keys;
  while (auto entry = object.as_object()->next()) keys.emplace_back(entry->first);
  EXPECT_EQ(keys, (std::vector<std::string>{"k", "k", "n"}));
}

// Values of one field need not be adjacent: the entry of field 1 lies between those of field 2 and
// is skipped, while insertion order is kept. A field without values gives an empty optional.
TEST(CompactDoc, GetFirstAndGetAll) {
  CompactDoc doc;
  EXPECT_FALSE(doc.get_first(Field(2)).has_value());
  doc.add_field_value(Field(2), std::string_view("one"));
  doc.add_field_value(Field(1), std::string_view("other"));
  doc.add_field_value(Field(2), std::string_view("two"));
  doc.add_field_value(Field(2), std::string_view("three"));
  std::vector<std::string> texts;
  for (const auto& v : doc.get_all(Field(2))) texts.emplace_back(*v.as_value().as_str());
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(doc.get_first(Field(2))->as_value().as_str(), "one");
}

TEST(CompactDoc, ValueAddrTypeAbove12IsInvalidData) {
  // 13 is one above the highest type id, and 0x80 is a well-formed address of 0, so the type byte
  // alone causes the error.
  const std::vector<std::uint8_t> bytes{13, 0x80};
  std::span<const std::uint8_t> reader(bytes);
  const auto addr = read_value_addr(reader);
  ASSERT_FALSE(addr.has_value());
  EXPECT_EQ(addr.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(addr.error().message(), "Invalid value type id: 13");
  std::span<const std::uint8_t> empty;
  EXPECT_EQ(read_value_addr(empty).error().message(), "Reach end of buffer while reading VInt");
}

TEST(CompactDoc, NestingBeyondTheCapIsRefusedUnchanged) {
  OwnedValue deep("leaf");
  // The loop runs MAX_NESTING + 1 times, which wraps the leaf in one array more than the cap
  // allows.
  for (std::size_t i = 0; i <= MAX_NESTING; ++i) deep = OwnedValue(OwnedArray{deep});
  CompactDoc doc;
  doc.add_field_value(Field(0), std::string_view("kept"));
  EXPECT_THROW(doc.add_field_value(Field(0), deep), quorvex::InvariantViolation);
  EXPECT_EQ(doc.len(), 1u);
  // Five bytes are the length byte and "kept". Children are written before their array, so a depth
  // check made too late would leave bytes of the refused value here.
  EXPECT_EQ(doc.node_data().size(), 5u);
}

// An integer becomes I64 if it fits and U64 only above 9223372036854775807, while 5.0 stays a
// float. Text that is a complete RFC 3339 date becomes a date in UTC, so 03:04:05+01:00 equals
// 02:04:05Z, and other text stays text. Object keys come out sorted, and the last value of a
// repeated key wins.
TEST(OwnedValueFromJson, NumbersStringsAndObjects) {
  EXPECT_EQ(parse_json("18446744073709551615"), OwnedValue(std::uint64_t{18446744073709551615ull}));
  EXPECT_EQ(parse_json("9223372036854775807"), OwnedValue(std::int64_t{9223372036854775807}));
  EXPECT_EQ(parse_json("5"), OwnedValue(std::int64_t{5}));
  EXPECT_EQ(parse_json("-5"), OwnedValue(std::int64_t{-5}));
  EXPECT_EQ(parse_json("5.0"), OwnedValue(5.0));
  EXPECT_EQ(parse_json("null"), OwnedValue());
  EXPECT_EQ(parse_json("true"), OwnedValue(true));
  EXPECT_EQ(parse_json(R"("2024-01-02T03:04:05+01:00")"),
            OwnedValue(*parse_rfc3339("2024-01-02T02:04:05Z")));
  EXPECT_EQ(parse_json(R"("x2024-01-02T03:04:05Z")"), OwnedValue("x2024-01-02T03:04:05Z"));
  EXPECT_EQ(parse_json(R"("2024-13-02")"), OwnedValue("2024-13-02"));
  EXPECT_EQ(parse_json(R"({"b": 1, "a": 2, "b": 3})"),
            OwnedValue(OwnedObject{{"a", OwnedValue(std::int64_t{2})}, {"b", OwnedValue(std::int64_t{3})}}));
}

TEST(Rfc3339, AcceptsAndRefuses) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> nanos;
  };
  // Digits past the ninth are cut off, not rounded, so 1.9 ns gives 1. The last two rows are the
  // exact ends of the 64-bit range. For the lower one, whole seconds round down to -9223372037,
  // which times 10^9 is already below the minimum until the fraction is added, so a plain 64-bit
  // multiplication would overflow.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:01.5z", 1'500'000'000},
      {"1970-01-01T00:00:00.0000000019Z", 1},
      {"1969-12-31T23:00:00-01:00", 0},
      {"2024-02-29T00:00:00Z", 1709164800'000'000'000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:60Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"2024-01-01T00:00:00Z ", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59Z", std::nullopt},  // beyond the nanosecond span
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<std::int64_t>::max()},
      {"1677-09-21T00:12:43.145224192Z", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    // This asks whether a result is expected at all, so rows that expect 0 still take the
    // accepting branch.
    if (c.nanos) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->into_timestamp_nanos(), *c.nanos) << c.text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace tessary::document
