/*
 * Tests the index that maps each metadata field to the slots holding a given term, number or
 * boolean. The first tests write records and look into the field indexes directly, for the kind of
 * a field, removal and numeric ranges. The middle ones compare a randomly written index with a
 * rebuilt one, and pass indexes through their byte form, using hand-built blobs for the reader's
 * limits and errors. The last ones cover state that is not part of the bytes: the reverse map used
 * by removal, which a loaded index builds at its first write, and the generation number that marks
 * each change.
 */
#include "src/vector/metadata/metadata_index.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/vector/metadata/metadata_filter.h"

namespace quorvex::metadata {
namespace {

// A null bitmap reads as no slots, so a missing term and an empty one look alike here; tests that
// must tell them apart compare with nullptr themselves.
std::vector<uint32_t> slots_of(const RoaringBitmap* bitmap) {
  return bitmap == nullptr ? std::vector<uint32_t>{} : bitmap->to_vector();
}

// Appends v with its lowest byte first, the order the reader expects for counts and lengths:
// 10001, or 0x2711, becomes 11 27 00 00.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Field a has the term x in slots 0 and 2 and y in slot 1. Field c has two entries, since 3 and
// 3.0 share a key and -2.5 has its own. Several tests below count on exactly these slots.
MetadataIndex sample_index() {
  MetadataIndex index;
  index.index_json(0, Json::parse(R"({"a": "x", "b": true, "c": 3, "d": null, "e": [1], "f": {"g": 1}})"));
  index.index_json(1, Json::parse(R"({"a": "y", "b": false, "c": -2.5, "u": "ünï"})"));
  index.index_json(2, Json::parse(R"({"a": "x", "c": 3.0, "z": -0.0})"));
  return index;
}

TEST(MetadataIndex, FieldKindsAreFixedByTheFirstValue) {
  MetadataIndex index = sample_index();
  ASSERT_NE(index.get("a"), nullptr);
  EXPECT_TRUE(std::holds_alternative<KeywordIndex>(*index.get("a")));
  EXPECT_TRUE(std::holds_alternative<BooleanIndex>(*index.get("b")));
  EXPECT_TRUE(std::holds_alternative<NumericIndex>(*index.get("c")));
  // Null, arrays and objects create no field, and g is found only inside f's object, so nested
  // keys are not lifted to the top level.
  for (const char* never : {"d", "e", "f", "g"}) EXPECT_EQ(index.get(never), nullptr) << never;

  // Each value has the wrong kind for its field and is skipped without an error: a keeps two
  // terms, c keeps two entries, and slot 3 does not turn up under 3.
  index.index_json(3, Json::parse(R"({"a": 5, "c": "five", "b": 1})"));
  EXPECT_TRUE(std::holds_alternative<KeywordIndex>(*index.get("a")));
  EXPECT_EQ(std::get<KeywordIndex>(*index.get("a")).terms().size(), 2u);
  EXPECT_EQ(std::get<NumericIndex>(*index.get("c")).entries().size(), 2u);
  EXPECT_EQ(slots_of(std::get<NumericIndex>(*index.get("c")).get_eq(3)),
            (std::vector<uint32_t>{0, 2}));

  MetadataIndex scalar;
  // Metadata that is not an object adds no field and is not treated as a failure.
  scalar.index_json(0, Json("not an object"));
  EXPECT_TRUE(scalar.fields().empty());
}

TEST(MetadataIndex, BooleansMoveASlotBetweenTheirBitmaps) {
  MetadataIndex index;
  index.index_json(4, Json{{"flag", true}});
  // No remove comes between the two writes. A boolean field moves the slot, whereas a numeric
  // field would keep it in both entries.
  index.index_json(4, Json{{"flag", false}});
  // This reference is read again after the removal, which works because remove empties the bitmaps
  // but leaves the field in place.
  const auto& flag = std::get<BooleanIndex>(*index.get("flag"));
  EXPECT_TRUE(flag.true_docs().is_empty());
  EXPECT_EQ(flag.false_docs().to_vector(), (std::vector<uint32_t>{4}));
  index.remove(4);
  EXPECT_TRUE(flag.false_docs().is_empty());
  ASSERT_NE(index.get("flag"), nullptr) << "fields and boolean bitmaps stay";
}

TEST(MetadataIndex, RemoveDropsEmptyTermsAndEntriesButKeepsFields) {
  MetadataIndex index = sample_index();
  index.remove(1);
  const auto& a = std::get<KeywordIndex>(*index.get("a"));
  EXPECT_EQ(a.get("y"), nullptr);
  EXPECT_EQ(slots_of(a.get("x")), (std::vector<uint32_t>{0, 2}));
  // Slot 1 was the only holder of -2.5, so the entry itself goes and the lookup gives null, not an
  // empty bitmap.
  EXPECT_EQ(std::get<NumericIndex>(*index.get("c")).get_eq(-2.5), nullptr);
  ASSERT_NE(index.get("u"), nullptr);
  EXPECT_TRUE(std::get<KeywordIndex>(*index.get("u")).terms().empty());
  // The field a is still there, but y no longer has a term, and for a term it does not hold the
  // index declines to answer.
  EXPECT_FALSE(MetadataFilter(MetadataFilter::Eq{"a", "y"}).evaluate_bitmap(index).has_value());
  index.remove(1);  // removing twice changes nothing
  index.remove(77);
  EXPECT_EQ(slots_of(a.get("x")), (std::vector<uint32_t>{0, 2}));
}

TEST(MetadataIndex, NumericRangesUseTheKeyOrder) {
  NumericIndex n;
  // Slots 0 to 5 get the keys -2 to 3, so a key is its slot number less 2.
  for (uint32_t slot = 0; slot < 6; ++slot) n.insert(static_cast<double>(slot) - 2.0, slot);
  n.insert(-0.0, 9);
  n.insert(std::nan(""), 10);
  EXPECT_EQ(n.entries().size(), 6u) << "-0.0 joins 0.0 and NaN is not stored";
  // Both ends are included: the keys -1, 0 and 1 belong to slots 1, 2 and 3, and slot 9 joined key
  // 0 through -0.0.
  EXPECT_EQ(n.get_range(-1, 1).to_vector(), (std::vector<uint32_t>{1, 2, 3, 9}));
  EXPECT_TRUE(n.get_range(1, -1).is_empty());
  EXPECT_TRUE(n.get_range(std::nan(""), 1).is_empty());
  EXPECT_TRUE(NumericIndex().get_range(-1, 1).is_empty());
  using B = NumericBound;
  // Above 0 and up to 2 lie the keys 1 and 2; below -1 there is only -2.
  EXPECT_EQ(std::ranges::distance(n.entries_range(B::excluded(0), B::included(2))), 2);
  EXPECT_EQ(std::ranges::distance(n.entries_range(B::unbounded(), B::excluded(-1))), 1);
  // A range open at both ends of one key is empty, while the closed one holds that key. With
  // crossed bounds, such as 3 to -3, the start would lie after the end if each were simply looked
  // up, so the range has to come out empty before anything walks it.
  EXPECT_EQ(std::ranges::distance(n.entries_range(B::excluded(1), B::excluded(1))), 0);
  EXPECT_EQ(std::ranges::distance(n.entries_range(B::included(1), B::included(1))), 1);
  EXPECT_EQ(std::ranges::distance(n.entries_range(B::included(3), B::included(-3))), 0);
}

// The reverse map that makes `remove` cheap must give exactly the result of
// removing the slot from every bitmap: compared here with an index rebuilt
// from the surviving records after random overwrites, updates and deletes.
TEST(MetadataIndex, RemoveAgreesWithARebuildAfterRandomWrites) {
  // The fixed seed gives the same sequence of writes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  MetadataIndex index;
  std::map<uint32_t, Json> live;
  uint32_t next_slot = 0;
  // Each of the first three fields is left out about a third of the time, and the values come from
  // small sets: four terms, five numbers and two booleans. Slots therefore share bitmaps, and
  // removals regularly meet terms with other holders.
  auto random_metadata = [&] {
    Json m = Json::object();
    if (rng() % 3 != 0) m["kw"] = std::string(1, static_cast<char>('a' + rng() % 4));
    if (rng() % 3 != 0) m["num"] = static_cast<double>(rng() % 5) - 2.0;
    if (rng() % 3 != 0) m["flag"] = rng() % 2 == 0;
    // The kind of kw2 depends on which value is indexed first, so the index and its rebuild can
    // settle on different kinds for it.
    if (rng() % 5 == 0) m["kw2"] = rng() % 2 == 0 ? Json(1u) : Json("one");
    return m;
  };
  for (int step = 0; step < 3000; ++step) {
    // 0 and 1 add a record under a new slot, 2 deletes one and 3 replaces one under its old slot.
    // With nothing live, every value adds.
    const unsigned op = rng() % 4;
    if (op < 2 || live.empty()) {
      const Json m = random_metadata();
      index.index_json(next_slot, m);
      live[next_slot++] = m;
    } else {
      auto it = std::next(live.begin(), rng() % live.size());
      // For a replacement the old values must go first; index_json alone would leave the slot in
      // its former terms and numbers as well.
      index.remove(it->first);
      if (op == 2) {
        live.erase(it);
      } else {
        it->second = random_metadata();
        index.index_json(it->first, it->second);
      }
    }
  }
  MetadataIndex rebuilt;
  for (const auto& [slot, m] : live) rebuilt.index_json(slot, m);

  for (const auto& [name, field] : index.fields()) {
    // The index keeps every field it has ever seen, while the rebuild knows only those of
    // surviving records, so null is a normal outcome here.
    const FieldIndex* expected = rebuilt.get(name);
    if (expected == nullptr) {
      // A field whose records are all gone: nothing may be left in it.
      std::visit([](const auto& f) { EXPECT_TRUE(f == std::decay_t<decltype(f)>()); }, field);
    } else if (std::holds_alternative<KeywordIndex>(*expected) ==
               std::holds_alternative<KeywordIndex>(field)) {
      // Reached only when both are keyword fields or neither is. If the record that fixed the kind
      // of kw2 was deleted later, the rebuild may have chosen the other kind, and the contents
      // cannot be compared.
      EXPECT_TRUE(field == *expected) << name;
    }
  }
  // The copy rebuilds its own reverse map and must behave the same.
  MetadataIndex copy = index;
  // Taking every live slot out of both drains them completely. A slot missing from either reverse
  // map would leave a term or an entry behind.
  for (const auto& [slot, m] : live) {
    copy.remove(slot);
    index.remove(slot);
  }
  EXPECT_TRUE(copy == index);
  EXPECT_TRUE(std::get<KeywordIndex>(*index.get("kw")).terms().empty());
}

TEST(MetadataIndex, BytesRoundTrip) {
  const MetadataIndex index = sample_index();
  const auto bytes = index.to_bytes();
  ASSERT_TRUE(bytes.has_value());
  const auto back = MetadataIndex::from_bytes(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_TRUE(*back == index);

  // The reverse map is rebuilt at load: removal works on the loaded index.
  MetadataIndex loaded = *back;
  loaded.remove(0);
  EXPECT_EQ(slots_of(std::get<KeywordIndex>(*loaded.get("a")).get("x")), (std::vector<uint32_t>{2}));

  const auto empty = MetadataIndex().to_bytes();
  ASSERT_TRUE(empty.has_value());
  // An empty index is just its field count, a four-byte zero.
  EXPECT_EQ(*empty, (std::vector<uint8_t>{0, 0, 0, 0}));
  const auto from_empty = MetadataIndex::from_bytes(*empty);
  ASSERT_TRUE(from_empty.has_value());
  EXPECT_TRUE(from_empty->fields().empty());
}

// The reader inserts each term a few terms after reading it; whatever the
// count, the terms must land as if inserted as read, a repeated term keeping
// its last bitmap, and the loaded index must take removals like any other.
TEST(MetadataIndex, KeywordTermsLoadAsReadWhateverTheirCount) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<uint32_t>>> terms;  // in stored order
  };
  // Term number i gets the slots i and i + 1000, so t7 holds 7 and 1007. With at most 100 terms no
  // slot belongs to two of them, and a bitmap stored under the wrong term shows up in the
  // comparison.
  const auto distinct = [](uint32_t count) {
    std::vector<std::pair<std::string, std::vector<uint32_t>>> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back({fmt::format("t{}", i), {i, i + 1000}});
    return out;
  };
  std::vector<Case> cases = {
      {"none", {}},          {"one", distinct(1)},     {"seven", distinct(7)}, {"eight", distinct(8)},
      {"nine", distinct(9)}, {"many", distinct(100)},
  };
  // Repeats within a few terms of each other, across many, and at the end.
  auto repeated = distinct(30);
  // These overwrite the terms at their positions, so t3, t20 and t29 are never stored. t1 now
  // repeats two places after its first occurrence, t2 eighteen places after and t28 directly
  // after.
  repeated[3] = {"t1", {77}};
  repeated[20] = {"t2", {88, 89}};
  repeated[29] = {"t28", {99}};
  cases.push_back({"repeated terms", repeated});

  for (const Case& c : cases) {
    // The blob is built by hand so that a term can occur twice in it. Its layout is the field
    // count, the name's length and bytes, a kind byte of 0 for keywords and the term count; then
    // for each term its length, its bytes, the bitmap's length and the bitmap in portable form.
    std::vector<uint8_t> bytes;
    put_u32(bytes, 1);
    put_u32(bytes, 1);
    bytes.push_back('k');
    bytes.push_back(0);
    put_u32(bytes, static_cast<uint32_t>(c.terms.size()));
    std::map<std::string, std::vector<uint32_t>> expected;
    for (const auto& [term, slots] : c.terms) {
      put_u32(bytes, static_cast<uint32_t>(term.size()));
      bytes.insert(bytes.end(), term.begin(), term.end());
      const auto portable = RoaringBitmap(std::span<const uint32_t>(slots)).to_portable_bytes();
      put_u32(bytes, static_cast<uint32_t>(portable.size()));
      bytes.insert(bytes.end(), portable.begin(), portable.end());
      // Assignment replaces what an earlier occurrence stored, so the last bitmap of a repeated
      // term is the expected one.
      expected[term] = slots;
    }
    auto loaded = MetadataIndex::from_bytes(bytes);
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().to_string();
    const auto& keyword = std::get<KeywordIndex>(*loaded->get("k"));
    // Copied into an ordered map so that the comparison does not depend on the order in which
    // terms() yields them.
    std::map<std::string, std::vector<uint32_t>> got;
    for (const auto& [term, bitmap] : keyword.terms()) got[term] = bitmap.to_vector();
    EXPECT_EQ(got, expected) << c.name;

    // Only slots of the surviving bitmaps are removed. Slots 1 and 1001 of the first t1, for
    // instance, were replaced by 77; had they stayed in the loaded index, the term would not
    // become empty below.
    std::set<uint32_t> held;
    for (const auto& [term, slots] : expected) held.insert(slots.begin(), slots.end());
    for (const uint32_t slot : held) loaded->remove(slot);
    EXPECT_TRUE(std::get<KeywordIndex>(*loaded->get("k")).terms().empty()) << c.name;
  }
}

TEST(MetadataIndex, WriterOverflowTextsCarryTheWritersLabels) {
  // The limit stands in for u32::MAX; each case stays within it up to the
  // one count or length it names.
  const auto bitmap_size = [](std::initializer_list<uint32_t> slots) {
    return RoaringBitmap(slots).portable_size_in_bytes();
  };
  struct WriteCase {
    const char* name;
    Json metadata;
    uint64_t limit;
    std::string message;
  };
  // The size of a bitmap with one slot is the measure for most limits: one byte less lets the
  // short names and terms through and stops at the bitmap.
  const size_t one_slot = bitmap_size({0});
  // In the false bitmap row the limit equals the size of an empty bitmap. The empty true bitmap
  // comes first and just fits, so the error must name the false one, which holds slot 0.
  const WriteCase cases[] = {
      {"field count", Json{{"a", "x"}, {"b", "y"}}, 1, "field count exceeds u32::MAX: 2"},
      {"field name", Json{{"abcdefghijklmnopqrst", 1u}}, 19, "field name exceeds u32::MAX: 20"},
      {"term length", Json{{"k", std::string(one_slot + 1, 'x')}}, one_slot,
       fmt::format("term length exceeds u32::MAX: {}", one_slot + 1)},
      {"bitmap length", Json{{"k", "x"}}, one_slot - 1,
       fmt::format("bitmap length exceeds u32::MAX: {}", one_slot)},
      {"true bitmap", Json{{"k", true}}, one_slot - 1,
       fmt::format("true bitmap exceeds u32::MAX: {}", one_slot)},
      {"false bitmap", Json{{"k", false}}, bitmap_size({}),
       fmt::format("false bitmap exceeds u32::MAX: {}", one_slot)},
      {"numeric bitmap length", Json{{"k", 2.5}}, one_slot - 1,
       fmt::format("bitmap length exceeds u32::MAX: {}", one_slot)},
  };
  for (const WriteCase& c : cases) {
    MetadataIndex index;
    index.index_json(0, c.metadata);
    index.set_length_limit_for_testing(c.limit);
    const auto bytes = index.to_bytes();
    ASSERT_FALSE(bytes.has_value()) << c.name;
    EXPECT_EQ(bytes.error().kind(), IoErrorKind::InvalidData) << c.name;
    EXPECT_EQ(bytes.error().message(), c.message) << c.name;
  }

  // Counts of terms and entries.
  MetadataIndex many;
  for (uint32_t slot = 0; slot < 3; ++slot) {
    many.index_json(slot, Json{{"k", std::string(1, static_cast<char>('a' + slot))}, {"n", slot}});
  }
  // Two fields fit a limit of 2, but each of them has three terms or entries. Either message is
  // accepted below, so the test does not depend on which field is written first.
  many.set_length_limit_for_testing(2);
  const auto bytes = many.to_bytes();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_THAT(bytes.error().message(), ::testing::AnyOf("term count exceeds u32::MAX: 3",
                                                        "entries count exceeds u32::MAX: 3"));
}

// The expected kind separates content that breaks a rule, InvalidData, from input that ends too
// early, UnexpectedEof.
struct ReadCase {
  const char* name;
  std::vector<uint8_t> bytes;
  IoErrorKind kind;
  std::string message;
};

TEST(MetadataIndex, ReaderErrors) {
  // Writes a blob up to and including the first field's kind byte: 0 for keyword, 1 for boolean, 2
  // for numeric. Each case then appends only as much as the reader needs to reach the fault.
  auto field_header = [](uint32_t fields, std::string_view name, uint8_t kind) {
    std::vector<uint8_t> b;
    put_u32(b, fields);
    put_u32(b, static_cast<uint32_t>(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(kind);
    return b;
  };
  // The oversized counts and lengths are one above their limit, with no data behind them. Since
  // InvalidData is expected and not UnexpectedEof, the reader has to check a number before it
  // reads what the number announces.
  std::vector<uint8_t> fields_over;
  put_u32(fields_over, 10001);
  std::vector<uint8_t> fields_at_limit;
  // Exactly 10000 fields pass the limit, so the reader goes on and fails only because the input
  // ends.
  put_u32(fields_at_limit, 10000);
  std::vector<uint8_t> long_name;
  put_u32(long_name, 1);
  put_u32(long_name, 65537);
  auto terms_over = field_header(1, "t", 0);
  put_u32(terms_over, 100000001);
  auto long_term = field_header(1, "t", 0);
  put_u32(long_term, 1);
  put_u32(long_term, 65537);
  auto big_bitmap = field_header(1, "t", 1);
  put_u32(big_bitmap, 16777217);
  auto big_false = field_header(1, "t", 1);
  // The reader gets to the false bitmap's length only after a valid true bitmap, here an empty
  // one, which takes 8 bytes in portable form.
  put_u32(big_false, 8);
  for (uint8_t b : RoaringBitmap().to_portable_bytes()) big_false.push_back(b);
  put_u32(big_false, 16777217);
  auto entries_over = field_header(1, "t", 2);
  put_u32(entries_over, 100000001);
  auto nan_key = field_header(1, "t", 2);
  put_u32(nan_key, 1);
  // The blob ends after these eight key bytes, so the NaN must be refused before the entry's
  // bitmap is looked for.
  for (uint8_t b : {0, 0, 0, 0, 0, 0, 0xF8, 0x7F}) nan_key.push_back(b);
  auto bad_bitmap = field_header(1, "t", 1);
  // The announced length of 4 is right; it is the bitmap's content, a cookie of 99, that is
  // refused.
  put_u32(bad_bitmap, 4);
  put_u32(bad_bitmap, 99);
  // This byte opens a two-byte UTF-8 sequence, and the name ends before the second byte.
  auto bad_utf8 = field_header(1, "\xC3", 0);
  auto length_past_end = field_header(1, "t", 0);
  put_u32(length_past_end, 1);
  // 60000 is within the limit of 65536, so the length is accepted and the error comes from the
  // missing bytes.
  put_u32(length_past_end, 60000);

  const ReadCase cases[] = {
      {"field count over", fields_over, IoErrorKind::InvalidData, "field count too large: 10001 > 10000"},
      {"field count at limit is read", fields_at_limit, IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"name length", long_name, IoErrorKind::InvalidData, "field name length too large: 65537 > 65536"},
      {"kind byte", field_header(1, "t", 3), IoErrorKind::InvalidData, "Unknown field index type: 3"},
      {"term count", terms_over, IoErrorKind::InvalidData, "term count too large: 100000001 > 100000000"},
      {"term length", long_term, IoErrorKind::InvalidData, "term length too large: 65537 > 65536"},
      {"true bitmap", big_bitmap, IoErrorKind::InvalidData, "true bitmap too large: 16777217 > 16777216"},
      {"false bitmap", big_false, IoErrorKind::InvalidData,
       "false bitmap too large: 16777217 > 16777216"},
      {"entries count", entries_over, IoErrorKind::InvalidData,
       "entries count too large: 100000001 > 100000000"},
      {"NaN key", nan_key, IoErrorKind::InvalidData, "NaN key in numeric field index"},
      {"bitmap cookie", bad_bitmap, IoErrorKind::InvalidData, "bitmap has an unknown cookie: 99"},
      {"name not UTF-8", bad_utf8, IoErrorKind::InvalidData, "incomplete utf-8 byte sequence from index 0"},
      {"length beyond the input", length_past_end, IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
  };
  for (const ReadCase& c : cases) {
    const auto result = MetadataIndex::from_bytes(c.bytes);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

TEST(MetadataIndex, CorruptionSweepGivesErrorsNeverCrashes) {
  MetadataIndex index = sample_index();
  // The slots 3, 10, 17 and so on share 13 terms and 9 numbers, which gives bitmaps with many
  // members. Slot 10, removed after each damaged load below, is one of them.
  for (uint32_t slot = 3; slot < 5000; slot += 7) {
    index.index_json(slot, Json{{"a", std::to_string(slot % 13)}, {"c", slot % 9}});
  }
  const auto bytes = index.to_bytes();
  ASSERT_TRUE(bytes.has_value());
  // Every proper prefix has to fail, from no bytes at all to all but the last one.
  for (size_t cut = 0; cut < bytes->size(); ++cut) {
    EXPECT_FALSE(MetadataIndex::from_bytes(std::span(bytes->data(), cut)).has_value()) << cut;
  }
  std::mt19937 rng(3);
  // Three single-bit flips can still leave a readable index, for example one with another letter
  // in a term. A trial therefore does not assert whether the load succeeds.
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<uint8_t> damaged = *bytes;
    for (int flips = 0; flips < 3; ++flips) {
      damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    auto loaded = MetadataIndex::from_bytes(damaged);
    if (loaded.has_value()) loaded->remove(10);  // whatever loads must be usable
  }
}

// A loaded index builds its reverse map only when first written to; until
// then it must answer as the index it was saved from, and its first writes
// must leave what the same writes leave on that index.
TEST(MetadataIndex, LoadedIndexMatchesTheSavedOneBeforeAndAfterItsFirstWrite) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, Json>> saved;  // index_json calls, in order
    std::vector<uint32_t> removed;                 // then these removes
    std::pair<uint32_t, Json> added;               // then this index_json
  };
  // In the first row, removing slot 0 drops the number 1 and the term x, and slot 2 then joins
  // slot 1 under the number 2. The last row makes a removal the first write to an index without
  // fields.
  const std::vector<Case> cases = {
      {"single-valued", {{0, {{"c", 1}, {"k", "x"}}}, {1, {{"c", 2}, {"b", true}}}}, {0}, {2, {{"c", 2}}}},
      // Slot 1 indexed twice without a remove: two numeric entries hold it.
      {"multi-valued", {{0, {{"c", 1}}}, {1, {{"c", 1}}}, {1, {{"c", 2}}}}, {1}, {3, {{"c", 5}}}},
      {"multi-valued slot kept", {{1, {{"c", 1}}}, {1, {{"c", 2}}}, {2, {{"k", "y"}}}}, {2}, {4, {{"c", 1}}}},
      {"empty", {}, {7}, {0, {{"c", 0}}}},
  };
  for (const Case& c : cases) {
    MetadataIndex saved;
    for (const auto& [slot, m] : c.saved) saved.index_json(slot, m);
    const auto bytes = saved.to_bytes();
    ASSERT_TRUE(bytes.has_value()) << c.name;
    auto decoded = MetadataIndex::from_bytes(*bytes);
    ASSERT_TRUE(decoded.has_value()) << c.name;
    // Moved, not copied: a copy builds its own reverse map.
    MetadataIndex loaded = std::move(*decoded);
    // Gives nullopt when there is no field c, so the two indexes must also agree on its absence.
    const auto single_valued = [](const MetadataIndex& index) -> std::optional<bool> {
      const FieldIndex* field = index.get("c");
      if (field == nullptr) return std::nullopt;
      return index.is_single_valued(std::get<NumericIndex>(*field));
    };
    // This check and the next come before any write, so they see the loaded index while it has no
    // reverse map.
    EXPECT_TRUE(loaded == saved) << c.name;
    EXPECT_EQ(single_valued(loaded), single_valued(saved)) << c.name;
    // Both indexes get the same writes in the same order; the first one makes the loaded index
    // build its reverse map.
    for (const uint32_t slot : c.removed) {
      saved.remove(slot);
      loaded.remove(slot);
    }
    saved.index_json(c.added.first, c.added.second);
    loaded.index_json(c.added.first, c.added.second);
    EXPECT_TRUE(loaded == saved) << c.name;
    EXPECT_EQ(single_valued(loaded), single_valued(saved)) << c.name;
  }
}

TEST(MetadataIndex, HugeLoadedBitmapsFallBackToWalkingEveryField) {
  // One run container per 65,536 slots makes a tiny blob describe 2^25
  // slots; loading it must not build a reverse entry per slot.
  KeywordIndex big;
  std::vector<uint8_t> bytes;
  put_u32(bytes, 1);
  put_u32(bytes, 1);
  bytes.push_back('k');
  bytes.push_back(0);
  put_u32(bytes, 1);
  put_u32(bytes, 1);
  bytes.push_back('v');
  RoaringBitmap all;
  // The slots 0 to 2^25 - 1 fill 512 blocks of 65,536, each a single run, so the stored bitmap
  // stays small.
  all.add_range_closed(0, (1u << 25) - 1);
  const auto portable = all.to_portable_bytes();
  put_u32(bytes, static_cast<uint32_t>(portable.size()));
  bytes.insert(bytes.end(), portable.begin(), portable.end());

  auto loaded = MetadataIndex::from_bytes(bytes);
  ASSERT_TRUE(loaded.has_value());
  loaded->remove(5);
  // Slot 2^26 lies outside the loaded range and is the only holder of w, so its removal must drop
  // that term again and leave v alone.
  loaded->index_json(1u << 26, Json{{"k", "w"}});
  loaded->remove(1u << 26);
  const auto& k = std::get<KeywordIndex>(*loaded->get("k"));
  // Of the 2^25 slots only slot 5 has gone.
  EXPECT_EQ(k.get("v")->cardinality(), (uint64_t{1} << 25) - 1);
  EXPECT_FALSE(k.get("v")->contains(5));
  EXPECT_EQ(k.get("w"), nullptr);
}

// Since no number is handed out twice, two indexes with the same generation have the same
// contents, and a result remembered under a number cannot be mistaken for that of a later state.
TEST(MetadataIndex, EveryChangeGivesAGenerationNoIndexHadBefore) {
  std::set<uint64_t> seen;
  MetadataIndex index;
  // insert reports true only for a number not yet in the set, so each call checks the generation
  // and records it for the calls after it.
  const auto fresh = [&](const MetadataIndex& i, const char* what) {
    EXPECT_TRUE(seen.insert(i.generation()).second) << what;
  };
  fresh(index, "new");
  index.index_json(1, Json{{"a", 1}});
  fresh(index, "index_json");
  index.remove(1);
  fresh(index, "remove");
  MetadataIndex copy = index;
  fresh(copy, "copy");
  MetadataIndex moved = std::move(copy);
  EXPECT_FALSE(seen.insert(moved.generation()).second) << "a move keeps the contents' generation";
  // Reading the moved-from index is intended: its contents left together with their number, so it
  // must now show a new one.
  fresh(copy, "moved-from");
  index = moved;
  fresh(index, "copy-assigned");
  MetadataIndex other;
  fresh(other, "second new index");
  other = std::move(index);
  fresh(index, "moved-from by assignment");
  // moved is still whole at this point, because index was copied from it and only index was moved
  // away.
  const auto bytes = moved.to_bytes();
  ASSERT_TRUE(bytes.has_value());
  const auto loaded = MetadataIndex::from_bytes(*bytes);
  ASSERT_TRUE(loaded.has_value());
  // The contents are those of moved, yet loading counts as making a new index and gives a number
  // of its own.
  fresh(*loaded, "loaded");
}

}  // namespace
}  // namespace quorvex::metadata
