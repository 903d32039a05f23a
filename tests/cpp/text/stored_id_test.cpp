/*
 * Checks that picking the id out of a stored document's bytes gives the same answer as decoding
 * the whole document. The table from cases() supplies documents with the id expected of each,
 * encode turns them into bytes, and both readers then run on those bytes. The first test compares
 * them with the written-down ids and adds byte strings made by hand. The second cuts and alters
 * each encoded document, where the whole-document reader alone decides what is right.
 */
#include "src/text/engine/stored_id.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessary/src/document/compact_doc.h"
#include "tessary/src/document/owned_value.h"
#include "tessary/src/document/stored_document.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/schema/text_options.h"

namespace quorvex::text::test {
namespace {

using tessary::Field;
using tessary::document::CompactDoc;
using tessary::document::DocStoreVersion;
using tessary::document::OwnedArray;
using tessary::document::OwnedValue;
using Bytes = std::vector<std::uint8_t>;

// These numbers follow the order in which stored_schema adds its fields, so the two must change
// together.
const Field ID = Field::from_field_id(0);
const Field TEXT = Field::from_field_id(1);
const Field OTHER = Field::from_field_id(2);

tessary::Schema stored_schema() {
  tessary::SchemaBuilder builder;
  for (const char* name : {"id", "text", "other"}) builder.add_text_field(name, tessary::TextOptions().set_stored());
  return std::move(builder).build();
}

// A failed serialization is recorded as a test failure but does not stop the caller, which then
// works on whatever bytes were written.
Bytes encode(const CompactDoc& doc) {
  Bytes out;
  EXPECT_TRUE(tessary::document::BinaryDocumentSerializer(out, stored_schema()).serialize_doc(doc).has_value());
  return out;
}

// The id as the whole document, rebuilt, gives it: the reference.
std::optional<std::string> id_of_whole_document(const Bytes& bytes) {
  // A document that does not decode and one without a string id both give no value, so a
  // comparison with this result cannot tell the two apart.
  auto doc = tessary::document::deserialize_compact_doc(bytes, DocStoreVersion::V2);
  if (!doc) return std::nullopt;
  // Only the first value of the field counts. If it is not a string, a later string is not looked
  // for.
  const auto value = doc->get_first(ID);
  if (!value) return std::nullopt;
  const auto text = value->as_value().as_str();
  if (!text) return std::nullopt;
  return std::string(*text);
}

struct Case {
  const char* name;
  CompactDoc doc;
  std::optional<std::string> id;
};

// Both tests use this table. The expected ids are written by hand, so they check the
// whole-document reader as well as stored_id.
std::vector<Case> cases() {
  std::vector<Case> out;
  auto add = [&](const char* name, std::vector<std::pair<Field, OwnedValue>> values, std::optional<std::string> id) {
    CompactDoc doc;
    for (const auto& [field, value] : values) doc.add_field_value(field, value);
    out.push_back(Case{name, std::move(doc), std::move(id)});
  };
  add("the id alone", {{ID, OwnedValue("rec-17")}}, "rec-17");
  add("an empty id", {{ID, OwnedValue("")}}, "");
  add("a long id", {{ID, OwnedValue(std::string(300, 'x'))}}, std::string(300, 'x'));
  // A length is stored seven bits to a byte, low bits first, with the high bit set on the last
  // byte: 127 is 0xFF, while 128 takes 0x00 0x81.
  add("the longest one-byte length", {{ID, OwnedValue(std::string(127, 'y'))}}, std::string(127, 'y'));
  add("the shortest two-byte length", {{ID, OwnedValue(std::string(128, 'z'))}}, std::string(128, 'z'));
  add("a non-ASCII id", {{ID, OwnedValue("r\xC3\xA9\xE2\x82\xAC")}}, "r\xC3\xA9\xE2\x82\xAC");
  add("other values around the id", {{OTHER, OwnedValue("o")}, {ID, OwnedValue("a")}, {TEXT, OwnedValue("t")}}, "a");
  add("the first of two ids", {{ID, OwnedValue("first")}, {ID, OwnedValue("second")}}, "first");
  add("a number first", {{ID, OwnedValue(std::uint64_t{7})}, {ID, OwnedValue("later")}}, std::nullopt);
  add("an array", {{ID, OwnedValue(OwnedArray{OwnedValue("in")})}}, std::nullopt);
  add("no id", {{TEXT, OwnedValue("t")}}, std::nullopt);
  add("nothing", {}, std::nullopt);
  return out;
}

TEST(StoredIdTest, FirstIdValueWhenItIsAString) {
  for (const Case& c : cases()) {
    const Bytes bytes = encode(c.doc);
    EXPECT_EQ(stored_id(bytes, DocStoreVersion::V2, ID), c.id) << c.name;
    EXPECT_EQ(id_of_whole_document(bytes), c.id) << c.name;
  }
  // A field id beyond 16 bits fails the document however it reads.
  const Bytes wide_field{0x81, 0x00, 0x00, 0x01, 0x00, 0x00, 0x81, 'a'};
  // Cut to 16 bits, the field number 0x00010000 would become 0, which is ID, and "a" would be
  // returned by mistake.
  EXPECT_EQ(stored_id(wide_field, DocStoreVersion::V2, ID), std::nullopt);
  // A value after the id that does not decode fails the whole document.
  const Bytes bad_second{0x82, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81, 'a', 0x01, 0x00, 0x00, 0x00, 0x63};
  // The first value is a readable id "a", so a reader that stopped there would return it.
  EXPECT_EQ(stored_id(bad_second, DocStoreVersion::V2, ID), std::nullopt);
  EXPECT_EQ(id_of_whole_document(bad_second), std::nullopt);
  // Bytes that look like a lone id but are not exactly one read as the
  // decoder reads them.
  const Bytes near_lone[] = {
      {0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81, 'a', 'b'},  // a byte after the id
      {0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x83, 'a'},       // a length past the end
      {0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x82, 0xC3, 0x28},  // not UTF-8
      {0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x81, 'a'},  // a two-byte length of 129
      {0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},            // a zero length
  };
  for (const Bytes& bytes : near_lone) {
    EXPECT_EQ(stored_id(bytes, DocStoreVersion::V2, ID), id_of_whole_document(bytes)) << bytes.size() << " bytes";
  }
  // Fixed answers, because equality alone would also hold if both readers gave nothing: the extra
  // byte is ignored, and a zero length is an empty id, not a missing one.
  EXPECT_EQ(stored_id(near_lone[0], DocStoreVersion::V2, ID), "a");
  EXPECT_EQ(stored_id(near_lone[4], DocStoreVersion::V2, ID), "");
  // Two length bytes reach 16383, so 20000 needs a third.
  CompactDoc huge;
  huge.add_field_value(ID, OwnedValue(std::string(20000, 'w')));  // a three-byte length
  EXPECT_EQ(stored_id(encode(huge), DocStoreVersion::V2, ID), std::string(20000, 'w'));
}

// Every cut and every flipped byte reads as the rebuilt document reads.
TEST(StoredIdTest, DamagedDocumentsGiveWhatTheWholeDocumentGives) {
  for (const Case& c : cases()) {
    const Bytes good = encode(c.doc);
    // The range includes both ends: 0 gives no bytes at all, and good.size() gives the undamaged
    // document, which has no byte left to flip at that index.
    for (std::size_t i = 0; i <= good.size(); ++i) {
      const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(i));
      ASSERT_EQ(stored_id(cut, DocStoreVersion::V2, ID), id_of_whole_document(cut)) << c.name << ", cut at " << i;
      if (i == good.size()) break;
      // Four masks change one bit each and 0xFF inverts the byte. On a length byte, 0x80 toggles
      // the mark of the last byte, so the length runs on or ends early.
      for (const std::uint8_t mask : {0x01, 0x04, 0x20, 0x80, 0xFF}) {
        Bytes flipped = good;
        flipped[i] ^= mask;
        ASSERT_EQ(stored_id(flipped, DocStoreVersion::V2, ID), id_of_whole_document(flipped))
            << c.name << ", byte " << i << " ^ " << static_cast<int>(mask);
      }
    }
  }
}

}  // namespace
}  // namespace quorvex::text::test
