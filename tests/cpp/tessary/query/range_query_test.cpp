// Ranges over the term dictionary: the four bound kinds, absent bounds and
// term limits against a lexicographic filter of the keys, numeric keys,
// constant scores, explanations, and the range query's choice of weight.
#include "tessary/src/query/range_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/src/query/fast_field_range_weight.h"
#include "tessary/src/query/inverted_index_range_weight.h"
#include "tests/cpp/tessary/index/segment_reader/segment_fixture.h"
#include "tests/cpp/tessary/query/query_test_util.h"
#include "tests/cpp/tessary/query/segment_builder.h"

namespace tessary::query {
namespace {

using testing::drain;
using testing::indexed_text;
using testing::matching_docs;
using testing::open_segment;
using testing::write_texts;

// A term is built for Unbounded as well, where its text must have no effect: the random test below
// passes arbitrary texts with that kind, and its filter ignores them.
Bound<Term> bound(BoundKind kind, Field field, std::string_view text) {
  return Bound<Term>::with_kind(kind, Term::from_field_text(field, text));
}

struct Letters {
  Index index;
  Field body;
  Segment segment;
  SegmentReader reader;
};

// Document i holds the i-th text; the keys are a to e, and bb? is absent.
Letters letters() {
  SchemaBuilder b;
  const Field body = b.add_text_field("body", indexed_text(IndexRecordOption::WithFreqs));
  const Index index = Index::create_in_ram(std::move(b).build());
  // Document 5 holds two keys, b and d, so it can be selected through either and must still be
  // reported once. Document 6 is empty, has no key, and so is missing even from the range without
  // bounds.
  const Segment segment = write_texts(index, body, {"a", "b", "c", "d", "e", "b d", ""});
  return {index, body, segment, open_segment(segment)};
}

TEST(InvertedIndexRangeWeight, BoundKindsAndLimits) {
  const Letters l = letters();
  constexpr auto I = BoundKind::Included;
  constexpr auto E = BoundKind::Excluded;
  constexpr auto U = BoundKind::Unbounded;
  // Without a limit all keys in the range count; a limit of 0 is a real value and selects nothing.
  struct Case {
    BoundKind lower_kind;
    const char* lower;
    BoundKind upper_kind;
    const char* upper;
    std::optional<std::uint64_t> limit;
    std::vector<DocId> docs;
  };
  // In the first case the keys b, c and d lead to documents 1 and 5, 2, and 3 and 5, merged to 1,
  // 2, 3, 5. The limit counts only keys inside the range: from an excluded a with limit 2 the keys
  // are b and c, giving 1, 2, 5. The bounds bb and cc are not keys themselves, and c lies between
  // them. Reversed bounds, or one key excluded on both sides, select nothing and are no error.
  const Case cases[] = {
      {I, "b", I, "d", std::nullopt, {1, 2, 3, 5}},
      {E, "b", E, "d", std::nullopt, {2}},
      {I, "bb", I, "cc", std::nullopt, {2}},
      {I, "c", U, "", std::nullopt, {2, 3, 4, 5}},
      {U, "", I, "b", std::nullopt, {0, 1, 5}},
      {U, "", U, "", std::nullopt, {0, 1, 2, 3, 4, 5}},
      {I, "d", I, "b", std::nullopt, {}},
      {E, "c", E, "c", std::nullopt, {}},
      {I, "c", I, "c", std::nullopt, {2}},
      {I, "a", I, "c", 2, {0, 1, 5}},
      {I, "a", I, "c", 0, {}},
      {E, "a", U, "", 2, {1, 2, 5}},
  };
  for (const Case& c : cases) {
    // An absent limit prints as -1, since 0 is one of the limits tested.
    SCOPED_TRACE(fmt::format("{} {} {} {} limit {}", static_cast<int>(c.lower_kind), c.lower,
                             static_cast<int>(c.upper_kind), c.upper, c.limit ? static_cast<long>(*c.limit) : -1L));
    const InvertedIndexRangeWeight weight(l.body, bound(c.lower_kind, l.body, c.lower),
                                          bound(c.upper_kind, l.body, c.upper), c.limit);
    EXPECT_EQ(matching_docs(weight, l.reader), c.docs);
  }
}

TEST(InvertedIndexRangeWeight, EqualsALexicographicFilterOfTheKeys) {
  // Random keys over a small alphabet, so bounds often hit keys exactly and
  // share prefixes with them.
  std::mt19937 rng(7);
  // Keys are texts; bounds may also hold a 0xFF byte, above every text byte.
  const auto random_key = [&](bool bound) {
    // The units take one, two and four bytes in UTF-8, so byte order is tested across lead bytes
    // of different size. The last unit can't occur in UTF-8 text, and therefore only bounds may
    // draw it.
    static const char* const UNITS[] = {"a", "b", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff"};
    std::string key;
    // Lengths are 0 to 3 units, so empty keys and empty bounds occur as well.
    const int len = static_cast<int>(rng() % 4);
    for (int i = 0; i < len; ++i) key += UNITS[rng() % (bound ? 5 : 4)];
    return key;
  };
  SchemaBuilder b;
  // The raw tokenizer keeps each text whole as one key, so a document has exactly one key and the
  // filter below can look documents up by their text.
  const Field raw = b.add_text_field("raw", indexed_text(IndexRecordOption::Basic, "raw"));
  const Index index = Index::create_in_ram(std::move(b).build());
  // There are only 1 + 4 + 16 + 64 = 85 possible texts, so 120 documents must contain duplicates,
  // and some keys select several documents.
  std::vector<std::string> texts(120);
  for (auto& text : texts) text = random_key(false);
  const SegmentReader reader = open_segment(write_texts(index, raw, texts));
  // The raw tokenizer indexes an empty text as the empty key.
  const std::set<std::string> keys(texts.begin(), texts.end());

  for (int round = 0; round < 300; ++round) {
    // Relies on the three bound kinds being numbered 0 to 2; a new or renumbered kind needs a
    // change here and in the two filters below.
    const auto lower_kind = static_cast<BoundKind>(rng() % 3);
    const auto upper_kind = static_cast<BoundKind>(rng() % 3);
    const std::string lower = random_key(true);
    const std::string upper = random_key(true);
    // About one round in three has a limit, from 0 to 3. Bounds are drawn independently, so the
    // lower one can exceed the upper one, and the filter then expects no documents.
    const std::optional<std::uint64_t> limit =
        rng() % 3 == 0 ? std::optional<std::uint64_t>(rng() % 4) : std::nullopt;
    const auto above = [&](const std::string& key) {
      return lower_kind == BoundKind::Unbounded || (lower_kind == BoundKind::Included ? key >= lower : key > lower);
    };
    const auto below = [&](const std::string& key) {
      return upper_kind == BoundKind::Unbounded || (upper_kind == BoundKind::Included ? key <= upper : key < upper);
    };
    std::set<std::string> selected;
    for (const auto& key : keys) {  // in byte order: std::string compares as unsigned bytes
      // Tested before the insertion, so a limit of 0 selects nothing. Keys outside the range never
      // enter the set and don't use up the limit.
      if (limit && selected.size() == *limit) break;
      if (above(key) && below(key)) selected.insert(key);
    }
    std::vector<DocId> expected;
    // Document ids follow the order of the texts, so walking them by index gives the expected list
    // already sorted.
    for (DocId d = 0; d < texts.size(); ++d) {
      if (selected.contains(texts[d])) expected.push_back(d);
    }
    const InvertedIndexRangeWeight weight(raw, bound(lower_kind, raw, lower), bound(upper_kind, raw, upper), limit);
    // The generator has a fixed seed, so the round number is enough to find a failing case again.
    ASSERT_EQ(matching_docs(weight, reader), expected) << "round " << round;
  }
}

TEST(InvertedIndexRangeWeight, NumericKeysSortAsTheirValues) {
  SchemaBuilder b;
  const Field delta = b.add_field(FieldEntry("delta", FieldType::i64(NumericOptions().set_indexed())));
  const Index index = Index::create_in_ram(std::move(b).build());
  std::vector<document::CompactDoc> docs(7);
  // The values are -300 to 300 in steps of 100, so document i holds i * 100 - 300.
  for (std::int64_t i = 0; i < 7; ++i) docs[i].add_field_value(delta, document::OwnedValue(i * 100 - 300));
  const SegmentReader reader = open_segment(testing::write_segment(index, std::move(docs)));
  // Above -200 and up to 100 leaves -100, 0 and 100, which are documents 2, 3 and 4. The range
  // crosses zero on purpose: if the keys held plain two's complement bytes, negative numbers would
  // sort after positive ones and the lower bound would lie above the upper.
  const InvertedIndexRangeWeight weight(delta, Bound<Term>::excluded(Term::from_field_i64(delta, -200)),
                                        Bound<Term>::included(Term::from_field_i64(delta, 100)), std::nullopt);
  EXPECT_EQ(matching_docs(weight, reader), (std::vector<DocId>{2, 3, 4}));
}

TEST(InvertedIndexRangeWeight, ScoresTheBoostAndExplainsWithOne) {
  const Letters l = letters();
  const InvertedIndexRangeWeight weight(l.body, bound(BoundKind::Included, l.body, "b"),
                                        bound(BoundKind::Included, l.body, "c"), std::nullopt);
  auto scorer = weight.scorer(l.reader, 3.5f);
  ASSERT_TRUE(scorer.has_value());
  // Document 5 is in through its key b, while its d lies outside the range. The score is the boost
  // alone, whatever the number of matching keys.
  EXPECT_EQ(drain(**scorer), (std::vector<std::pair<DocId, Score>>{{1, 3.5f}, {2, 3.5f}, {5, 3.5f}}));
  auto explanation = weight.explain(l.reader, 5);
  ASSERT_TRUE(explanation.has_value());
  EXPECT_EQ(explanation->description(), "RangeQuery");
  // An explanation is asked for without a boost, so its value is 1 and not the 3.5 given to the
  // scorer above.
  EXPECT_EQ(explanation->value(), 1.0f);
  // Document 3 holds only d, which the range leaves out; a document that does not match is an
  // error and not an explanation with value zero.
  auto outside = weight.explain(l.reader, 3);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().to_string(), "An invalid argument was passed: 'Document #(3) does not match'");
  // Deleted documents stay in the scorer; the count leaves them out.
  const SegmentReader deleted = open_segment(segment_reader_testing::with_deletes(l.segment, {1}, 2));
  EXPECT_EQ(matching_docs(weight, deleted), (std::vector<DocId>{1, 2, 5}));
  auto count = weight.count(deleted);
  ASSERT_TRUE(count.has_value());
  // Three documents match and document 1 is deleted, which leaves 2.
  EXPECT_EQ(*count, 2u);
}

TEST(RangeQuery, WeightPerFieldKind) {
  SchemaBuilder b;
  const Field body = b.add_text_field("body", indexed_text(IndexRecordOption::WithFreqs));
  const Field attrs = b.add_field(FieldEntry(
      "attrs", FieldType::json_object(JsonObjectOptions().set_indexing_options(TextFieldIndexing()))));
  // This field is both indexed and fast, while count below is indexed only; that difference
  // decides between the column and the dictionary.
  const Field price = b.add_field(FieldEntry("price", FieldType::u64(NumericOptions().set_indexed().set_fast())));
  const Field count = b.add_field(FieldEntry("count", FieldType::u64(NumericOptions().set_indexed())));
  const Field tag = b.add_field(FieldEntry("tag", FieldType::facet(FacetOptions())));
  const Schema schema = std::move(b).build();
  // A JSON term needs its path first and then the type and value; both bounds of the JSON case use
  // this one term.
  Term json = Term::from_field_json_path(attrs, "a", false);
  json.append_type_and_str("x");
  struct Case {
    const char* name;
    Bound<Term> lower;
    Bound<Term> upper;
    std::optional<std::string> error;  // InvalidArgument text; none for a dictionary weight
  };
  const Case cases[] = {
      {"text", Bound<Term>::included(Term::from_field_text(body, "a")), Bound<Term>(), std::nullopt},
      {"upper bound only", Bound<Term>(), Bound<Term>::excluded(Term::from_field_u64(count, 3)), std::nullopt},
      {"facet: fast, yet from the dictionary", Bound<Term>::included(Term::from_facet(tag, *Facet::from_text("/a"))),
       Bound<Term>(), std::nullopt},
      {"json, not fast", Bound<Term>::included(json), Bound<Term>::included(json),
       "RangeQuery on JSON is only supported for fast fields currently"},
  };
  // Fails the test if it is asked for a number, which proves that a range query needs no
  // statistics even with scoring on.
  const testing::UnusedStatistics statistics;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RangeQuery query(c.lower, c.upper);
    // The choice of weight and the error must be the same with scoring off and on.
    for (const EnableScoring& enable : {EnableScoring::disabled_from_schema(schema),
                                        EnableScoring::enabled_from_statistics_provider(statistics, nullptr, schema)}) {
      auto weight = query.weight(enable);
      if (!c.error) {
        ASSERT_TRUE(weight.has_value()) << weight.error().to_string();
        const auto* range = dynamic_cast<const InvertedIndexRangeWeight*>(weight->get());
        ASSERT_NE(range, nullptr);
        // The field comes from whichever bound has a term, so the case with only an upper bound
        // must find it there.
        EXPECT_EQ(range->field(), (c.lower.value() ? c.lower : c.upper).value()->field());
        // The query itself sets no term limit, so the weight must cover the whole range.
        EXPECT_FALSE(range->limit().has_value());
        continue;
      }
      ASSERT_FALSE(weight.has_value());
      EXPECT_EQ(weight.error().kind(), TessaryError::Kind::InvalidArgument);
      EXPECT_EQ(weight.error().to_string(), "An invalid argument was passed: '" + *c.error + "'");
    }
  }
  // A fast field, indexed or not, is answered from its column.
  const RangeQuery fast(Bound<Term>::included(Term::from_field_u64(price, 1)), Bound<Term>());
  auto weight = fast.weight(EnableScoring::disabled_from_schema(schema));
  ASSERT_TRUE(weight.has_value());
  const auto* column_weight = dynamic_cast<const FastFieldRangeWeight*>(weight->get());
  ASSERT_NE(column_weight, nullptr);
  // The bounds must reach the column weight unchanged, with the missing upper one still unbounded.
  EXPECT_EQ(column_weight->bounds(), BoundsRange<Term>(Bound<Term>::included(Term::from_field_u64(price, 1)), {}));
}

TEST(RangeQuery, CallerBugsStopWithTheirTexts) {
  SchemaBuilder b;
  b.add_text_field("body", indexed_text(IndexRecordOption::WithFreqs));
  const Schema schema = std::move(b).build();
  const EnableScoring off = EnableScoring::disabled_from_schema(schema);
  // Expects the violation from weight() and not from the constructor: the query is built before
  // the try block is entered, so a throw from there would escape. Another exception type isn't
  // caught either and fails the test.
  const auto stops_with = [&](const RangeQuery& query, const std::string& text) {
    try {
      static_cast<void>(query.weight(off));
      ADD_FAILURE() << "no invariant violation, expected " << text;
    } catch (const quorvex::InvariantViolation& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  // Without a term in either bound there is no field to search.
  stops_with(RangeQuery(Bound<Term>(), Bound<Term>()), "At least one bound must be set");
  Term untyped;  // byte 0 is no type code
  stops_with(RangeQuery(Bound<Term>::included(untyped), Bound<Term>()), "The term has an invalid type code");
}

TEST(RangeQuery, DebugFormAndCopies) {
  const Field body(1);
  const RangeQuery query(Bound<Term>::included(Term::from_field_text(body, "a")), Bound<Term>());
  EXPECT_EQ(query.debug_string(),
            "RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(field=1, type=Str, \"a\")), "
            "upper_bound: Unbounded } }");
  EXPECT_EQ(query.box_clone()->debug_string(), query.debug_string());
  int terms = 0;
  // The range reports none of its terms, not even the one in its lower bound, so a caller can't
  // learn from here which keys it will touch.
  query.query_terms([&](const Term&, bool) { ++terms; });
  EXPECT_EQ(terms, 0);
}

}  // namespace
}  // namespace tessary::query
