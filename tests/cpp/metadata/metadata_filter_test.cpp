/*
 * Runs each filter by two routes that have to agree: matching the JSON records one by one, and
 * evaluating over a metadata index into a bitmap. One set of records and one table of cases feed
 * both, and a case also states when the index must decline with nullopt and leave the answer to
 * the records. Later tests send the same table through a byte round trip, then turn to slots held
 * by two numeric entries, deep copies, very long negation chains and strict tree comparison. An
 * index read from bytes has to be taught its number kinds before numeric equality is asked of it.
 */
#include "src/vector/metadata/metadata_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "src/vector/metadata/metadata_index.h"

namespace quorvex::metadata {
namespace {

using F = MetadataFilter;
using Slots = std::set<uint32_t>;

// Every ordered comparison with NaN is false, so a range on it matches nothing and the Not of that
// range matches every record.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// The records every case runs against: slot -> metadata, indexed in slot
// order. Slot 4 has no metadata (tested as the empty object) and slot 7's
// metadata is not an object.
std::vector<Json> records() {
  // The fields are chosen to collide. In n, slots 0 and 1 hold 5 and 5.0 under one key, and slots
  // 2 and 5 hold 3 and 3.0; flag mixes booleans with the number 1; price is 20 in slot 0 but a
  // string in slot 1. The expected slots in cases() depend on these values, so a change here means
  // checking the rows that name the field.
  return {
      Json::parse(R"({"n": 5, "name": "Ann-Marie", "flag": true, "tags": ["a", "b"], "a.b": 1,
                      "price": 20, "count": 2})"),
      Json::parse(R"({"n": 5.0, "name": "Joanna", "flag": false, "price": "20", "count": 4})"),
      Json::parse(R"({"n": 3, "name": "Bob", "a": {"b": 1}, "flag": 1, "ratio": 0.5})"),
      Json::parse(R"({"n": -0.0, "name": 7, "big": 9007199254740993})"),
      Json::object(),
      Json::parse(R"({"n": 3.0, "mixed": "five", "ratio": 2.0})"),
      Json::parse(R"({"mixed": 5})"),
      Json::parse(R"([1, 2])"),
  };
}

// The slots in matches come from the records. Where bitmap is set it holds the same slots in every
// row of the table; nullopt means that the index declines, which is different from an empty set.
struct Case {
  const char* name;
  F filter;
  Slots matches;
  std::optional<Slots> bitmap;  // none: the index cannot answer
};

// Takes the filter by value so that a caller who moves one in pays for no deep copy. The chain
// loops below rely on this, as copying the whole chain at each of 200,000 steps would take
// quadratic time.
F not_of(F f) { return F::Not(std::move(f)); }

std::vector<Case> cases() {
  // Negations also match records that lack the field, so this set takes in slot 4, the empty
  // object, and slot 7, the array.
  const Slots all{0, 1, 2, 3, 4, 5, 6, 7};
  // Rows with Ne, Not, Contains or an empty And expect nullopt, and so does Eq on a value without
  // an entry. For example, Eq n 7 has no entry and is left to the records, while Eq count 2.0
  // gives an empty set, because the entry of 2 exists and is known to hold integers only. A child
  // without an answer takes it away from the In, Or or And around it.
  return {
      // Equality is strict on both paths: an index entry that holds two
      // kinds of number (5 and 5.0, or integers beyond 2^53 that round to
      // its key) leaves the answer to the records.
      {"Eq int 5", F::Eq{"n", 5u}, {0}, std::nullopt},
      {"Eq float 5.0", F::Eq{"n", 5.0}, {1}, std::nullopt},
      {"Eq 0.0 finds -0.0", F::Eq{"n", 0.0}, {3}, Slots{3}},
      {"Eq int on integers", F::Eq{"count", 2u}, {0}, Slots{0}},
      {"Eq float on integers", F::Eq{"count", 2.0}, {}, Slots{}},
      {"Eq float on floats", F::Eq{"ratio", 2.0}, {5}, Slots{5}},
      {"Eq int on floats", F::Eq{"ratio", 2u}, {}, Slots{}},
      {"Eq an integer below a wide one that rounds to it", F::Eq{"big", 9007199254740992u}, {},
       std::nullopt},
      {"Eq a wide integer", F::Eq{"big", 9007199254740993u}, {3}, std::nullopt},
      {"Eq value nobody holds", F::Eq{"n", 7u}, {}, std::nullopt},
      {"Eq bool", F::Eq{"flag", true}, {0}, Slots{0}},
      {"Eq 1 is not true", F::Eq{"flag", 1u}, {2}, std::nullopt},
      {"Eq array", F::Eq{"tags", Json::parse(R"(["a","b"])")}, {0}, std::nullopt},
      {"Eq array other order", F::Eq{"tags", Json::parse(R"(["b","a"])")}, {}, std::nullopt},
      {"Eq dotted key is a key", F::Eq{"a.b", 1u}, {0}, Slots{0}},
      {"Eq absent term", F::Eq{"name", "Ann"}, {}, std::nullopt},
      {"Eq absent field", F::Eq{"missing", "x"}, {}, std::nullopt},
      {"Eq null", F::Eq{"name", nullptr}, {}, std::nullopt},
      {"Ne", F::Ne{"name", "Bob"}, {0, 1, 3, 4, 5, 6, 7}, std::nullopt},
      {"Ne absent field", F::Ne{"missing", 1u}, all, std::nullopt},
      // Ranges compare doubles; strings fail every comparison.
      {"Gte 3", F::Gte{"n", 3}, {0, 1, 2, 5}, Slots{0, 1, 2, 5}},
      {"Gt 3", F::Gt{"n", 3}, {0, 1}, Slots{0, 1}},
      {"Lte 0 includes -0.0", F::Lte{"n", 0}, {3}, Slots{3}},
      {"Lt 0 excludes -0.0", F::Lt{"n", 0}, {}, Slots{}},
      {"Gte NaN", F::Gte{"n", NaN}, {}, Slots{}},
      {"Gt NaN", F::Gt{"n", NaN}, {}, Slots{}},
      {"Lt NaN", F::Lt{"n", NaN}, {}, Slots{}},
      {"Lte NaN", F::Lte{"n", NaN}, {}, Slots{}},
      {"Not Gte NaN", not_of(F::Gte{"n", NaN}), all, std::nullopt},
      {"Gte +inf", F::Gte{"n", INF}, {}, Slots{}},
      {"Lte -inf", F::Lte{"n", -INF}, {}, Slots{}},
      {"Gte -inf", F::Gte{"n", -INF}, {0, 1, 2, 3, 5}, Slots{0, 1, 2, 3, 5}},
      {"Lte +inf", F::Lte{"n", INF}, {0, 1, 2, 3, 5}, Slots{0, 1, 2, 3, 5}},
      {"Gt -inf", F::Gt{"n", -INF}, {0, 1, 2, 3, 5}, Slots{0, 1, 2, 3, 5}},
      {"Lt +inf", F::Lt{"n", INF}, {0, 1, 2, 3, 5}, Slots{0, 1, 2, 3, 5}},
      {"Gt on a numeric string", F::Gt{"price", 10}, {0}, Slots{0}},
      {"Not Gt: absent and string pass", not_of(F::Gt{"price", 10}), {1, 2, 3, 4, 5, 6, 7},
       std::nullopt},
      {"integer above 2^53 rounds (Gte)", F::Gte{"big", 9007199254740992.0}, {3}, Slots{3}},
      {"integer above 2^53 rounds (Gt)", F::Gt{"big", 9007199254740992.0}, {}, Slots{}},
      {"range on a keyword field", F::Gte{"mixed", 1}, {6}, std::nullopt},
      // In agrees with the Or of the same Eq filters on both paths.
      {"In [5]", F::In{"n", {5u}}, {0}, std::nullopt},
      {"In [2, 4.0]", F::In{"count", {2u, 4.0}}, {0}, Slots{0}},
      {"In []", F::In{"n", {}}, {}, Slots{}},
      {"In with an unanswerable value", F::In{"n", {5u, "x"}}, {0}, std::nullopt},
      {"In on a field of another kind", F::In{"mixed", {5u}}, {6}, std::nullopt},
      {"Eq on a field of another kind", F::Eq{"mixed", 5u}, {6}, std::nullopt},
      {"In absent field", F::In{"missing", {1u}}, {}, std::nullopt},
      // Substrings: byte-wise, case-sensitive, strings only.
      {"Contains", F::Contains{"name", "Ann"}, {0}, std::nullopt},
      {"Contains one byte", F::Contains{"name", "J"}, {1}, std::nullopt},
      {"Contains empty", F::Contains{"name", ""}, {0, 1, 2}, std::nullopt},
      {"Contains in an array", F::Contains{"tags", "a"}, {}, std::nullopt},
      // Combinators.
      {"And []", F::And{}, all, std::nullopt},
      {"Or []", F::Or{}, {}, Slots{}},
      {"Not And []", not_of(F::And{}), {}, std::nullopt},
      {"And with Ne", F::And{{F::Eq{"flag", true}, F::Ne{"name", "x"}}}, {0}, std::nullopt},
      {"And", F::And{{F::Gte{"n", 3}, F::Eq{"flag", true}}}, {0}, Slots{0}},
      {"And of two ranges", F::And{{F::Gte{"n", 3}, F::Lt{"n", 5}}}, {2, 5}, Slots{2, 5}},
      {"And of ranges meeting at a point", F::And{{F::Lte{"n", 5}, F::Gte{"n", 5}, F::Gt{"n", -1}}},
       {0, 1}, Slots{0, 1}},
      {"And of ranges that cross", F::And{{F::Gt{"n", 3}, F::Lt{"n", 3}}}, {}, Slots{}},
      {"And of ranges with NaN", F::And{{F::Lte{"n", 5}, F::Gt{"n", NaN}}}, {}, Slots{}},
      {"And of ranges and Eq", F::And{{F::Gte{"n", -1}, F::Eq{"flag", true}, F::Lte{"n", 5}}}, {0},
       Slots{0}},
      {"And of ranges on a keyword field", F::And{{F::Gte{"mixed", 1}, F::Lt{"mixed", 9}}}, {6},
       std::nullopt},
      {"Or", F::Or{{F::Eq{"name", "Bob"}, F::Eq{"flag", false}}}, {1, 2}, Slots{1, 2}},
      {"Or with an unanswerable child", F::Or{{F::Eq{"name", "Bob"}, F::Contains{"name", "J"}}},
       {1, 2}, std::nullopt},
      {"Not Not", not_of(not_of(F::Eq{"name", "Bob"})), {2}, std::nullopt},
      {"Not Not Not", not_of(not_of(not_of(F::Eq{"name", "Bob"}))), {0, 1, 3, 4, 5, 6, 7},
       std::nullopt},
  };
}

TEST(MetadataFilter, BothPathsOverOneTableOfCases) {
  const std::vector<Json> metadata = records();
  MetadataIndex index;
  // Slots go in ascending order because the first value of a field fixes its kind. Slot 5 makes
  // mixed a keyword field, so the number 5 in slot 6 is not held there, and a range on mixed has
  // to be left to the records.
  for (uint32_t slot = 0; slot < metadata.size(); ++slot) index.index_json(slot, metadata[slot]);

  for (const Case& c : cases()) {
    Slots matched;
    for (uint32_t slot = 0; slot < metadata.size(); ++slot) {
      if (c.filter.matches(metadata[slot])) matched.insert(slot);
    }
    EXPECT_EQ(matched, c.matches) << c.name;

    const std::optional<RoaringBitmap> bitmap = c.filter.evaluate_bitmap(index);
    // Once this holds, both optionals are set or both are empty, so c.bitmap is dereferenced below
    // only when it has a value.
    ASSERT_EQ(bitmap.has_value(), c.bitmap.has_value()) << c.name;
    if (bitmap.has_value()) {
      const std::vector<uint32_t> got = bitmap->to_vector();
      EXPECT_EQ(Slots(got.begin(), got.end()), *c.bitmap) << c.name;
    }
  }
}

// Gives the index's answer in the form of a Case's bitmap, keeping nullopt apart from an empty set
// so that the two can be compared directly.
std::optional<Slots> index_answer(const F& filter, const MetadataIndex& index) {
  const std::optional<RoaringBitmap> bitmap = filter.evaluate_bitmap(index);
  if (!bitmap.has_value()) return std::nullopt;
  const std::vector<uint32_t> got = bitmap->to_vector();
  return Slots(got.begin(), got.end());
}

// The byte form does not carry the kinds of numbers behind each key, so a loaded index cannot tell
// 2 from 2.0 and declines numeric Eq until the records have been shown to it again.
TEST(MetadataFilter, NumericEqualityFromBytesWaitsForTheKindsAndKindsOutliveRemovals) {
  const std::vector<Json> metadata = records();
  MetadataIndex index;
  for (uint32_t slot = 0; slot < metadata.size(); ++slot) index.index_json(slot, metadata[slot]);
  const auto bytes = index.to_bytes();
  ASSERT_TRUE(bytes.has_value());
  auto read = MetadataIndex::from_bytes(*bytes);
  ASSERT_TRUE(read.has_value());
  const F count_2 = F::Eq{"count", 2u};
  EXPECT_EQ(index_answer(count_2, *read), std::nullopt);
  EXPECT_EQ(index_answer(F::Eq{"name", "Bob"}, *read), Slots{2});  // strings need no kinds
  // The index passes in note, and the callback calls it once for each record. No slot number goes
  // with the metadata, only the values themselves.
  read->learn_number_kinds([&](const auto& note) {
    for (const Json& m : metadata) note(m);
  });
  // After learning, the loaded index must give the table's answers in full, including nullopt for
  // entries that mix kinds, such as n at 5.
  for (const Case& c : cases()) EXPECT_EQ(index_answer(c.filter, *read), c.bitmap) << c.name;

  // The float 5.0 leaves the entry of 5, which still answers nothing; once
  // the entry is gone, a new one knows only its own members.
  index.remove(1);
  EXPECT_EQ(index_answer(F::Eq{"n", 5u}, index), std::nullopt);
  index.remove(0);
  index.index_json(9, Json{{"n", 5u}});
  EXPECT_EQ(index_answer(F::Eq{"n", 5u}, index), Slots{9});
}

TEST(MetadataFilter, RangesOverASlotHeldByTwoEntriesIntersectPerChild) {
  // A slot indexed twice without a removal in between sits in two entries;
  // each range child then finds it, so their intersection holds it.
  MetadataIndex index;
  index.index_json(0, Json{{"n", 1u}});
  index.index_json(0, Json{{"n", 10u}});
  index.index_json(1, Json{{"n", 3u}});
  // Gte 5 finds slot 0 through its 10 and Lte 2 finds it through its 1, so the intersection holds
  // slot 0. Merging both children into one range from 5 to 2 would find nothing; that shortcut
  // fits only when no slot sits in two entries.
  const F both = F::And{{F::Gte{"n", 5}, F::Lte{"n", 2}}};
  const auto result = both.evaluate_bitmap(index);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->to_vector(), (std::vector<uint32_t>{0}));
  // Removal must take slot 0 out of both entries, 1 and 10. Slot 1 with its 3 is then the only one
  // left between 2 and 5.
  index.remove(0);
  const auto after = F(F::And{{F::Gte{"n", 2}, F::Lte{"n", 5}}}).evaluate_bitmap(index);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->to_vector(), (std::vector<uint32_t>{1}));
}

TEST(MetadataFilter, CopiesAreDeepAndLongNegationChainsAreSafe) {
  F original = not_of(F::And{{F::Eq{"k", "v"}}});
  F copy = original;
  // An And without children matches everything, so the copy now negates that and rejects every
  // record. The original still negates k = "v" and accepts "w"; if the two shared child nodes,
  // this edit would make both reject it.
  std::get<F::And>(std::get<F::Not>(copy.node()).child->node()).children.clear();
  EXPECT_TRUE(original.matches(Json{{"k", "w"}}));
  EXPECT_FALSE(copy.matches(Json{{"k", "w"}}));

  // Matching and destroying a chain this deep by recursion would need a stack frame per level and
  // could exhaust the stack.
  F chain = F::Eq{"k", "v"};
  for (int i = 0; i < 200001; ++i) chain = not_of(std::move(chain));
  EXPECT_TRUE(chain.matches(Json{{"k", "w"}}));  // odd depth: negated
  EXPECT_FALSE(chain.matches(Json{{"k", "v"}}));
}

TEST(MetadataFilter, SameAsComparesTreesStrictly) {
  struct Case {
    const char* name;
    F a;
    F b;
    bool same;
  };
  // The rows compare structure, not meaning: reordered children and a double negation match the
  // same records yet are not the same tree. Thresholds are compared by their bits, so NaN equals
  // itself and -0.0 differs from 0.0, the reverse of what == gives for doubles.
  const Case cases[] = {
      {"equal leaves", F::Eq{"k", Json(5)}, F::Eq{"k", Json(5)}, true},
      {"5 is not 5.0", F::Eq{"k", Json(5)}, F::Eq{"k", Json(5.0)}, false},
      {"other field", F::Eq{"k", Json(5)}, F::Eq{"j", Json(5)}, false},
      {"Eq is not Ne", F::Eq{"k", Json(5)}, F::Ne{"k", Json(5)}, false},
      {"same threshold", F::Lt{"k", 3.5}, F::Lt{"k", 3.5}, true},
      {"Lt is not Lte", F::Lt{"k", 3.5}, F::Lte{"k", 3.5}, false},
      {"NaN thresholds of the same bits", F::Gt{"k", NaN}, F::Gt{"k", NaN}, true},
      {"-0 is not +0", F::Gte{"k", -0.0}, F::Gte{"k", 0.0}, false},
      {"In in order", F::In{"k", {Json("a"), Json(1)}}, F::In{"k", {Json("a"), Json(1)}}, true},
      {"In reordered", F::In{"k", {Json("a"), Json(1)}}, F::In{"k", {Json(1), Json("a")}}, false},
      {"In shorter", F::In{"k", {Json("a")}}, F::In{"k", {Json("a"), Json(1)}}, false},
      {"Contains", F::Contains{"k", "ab"}, F::Contains{"k", "ab"}, true},
      {"Contains other text", F::Contains{"k", "ab"}, F::Contains{"k", "abc"}, false},
      {"nested", F::And{{F::Lt{"k", 1}, F::Or{{F::Eq{"j", Json("x")}}}}},
       F::And{{F::Lt{"k", 1}, F::Or{{F::Eq{"j", Json("x")}}}}}, true},
      {"children reordered", F::And{{F::Lt{"k", 1}, F::Gt{"k", 0}}},
       F::And{{F::Gt{"k", 0}, F::Lt{"k", 1}}}, false},
      {"And is not Or", F::And{{F::Lt{"k", 1}}}, F::Or{{F::Lt{"k", 1}}}, false},
      {"double negation is not the leaf", not_of(not_of(F::Eq{"k", Json(1)})), F::Eq{"k", Json(1)},
       false},
      {"same negation depth", not_of(not_of(F::Eq{"k", Json(1)})),
       not_of(not_of(F::Eq{"k", Json(1)})), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.same_as(c.b), c.same) << c.name;
    // The swapped order catches a comparison that stops at the end of its own list: ["a"] against
    // ["a", 1] could pass one way and fail the other.
    EXPECT_EQ(c.b.same_as(c.a), c.same) << c.name;
  }
  // Long negation chains are compared in a loop, not by recursion.
  F chain = F::Eq{"k", "v"};
  F twin = F::Eq{"k", "v"};
  for (int i = 0; i < 200000; ++i) {
    chain = not_of(std::move(chain));
    twin = not_of(std::move(twin));
  }
  EXPECT_TRUE(chain.same_as(twin));
  // The depths are now 200,000 and 200,001, so the loop has to notice one chain reaching its leaf
  // before the other.
  twin = not_of(std::move(twin));
  EXPECT_FALSE(chain.same_as(twin));
}

}  // namespace
}  // namespace quorvex::metadata
