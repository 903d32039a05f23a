// The term set query over segments written by the segment writer: its
// construction, the union of its terms' documents over one and two fields
// with the scores of each, JSON keys, explanations and errors.
#include "tessary/src/query/term_set_query.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "tessary/src/query/term_query.h"
#include "tests/cpp/tessary/query/segment_builder.h"

namespace tessary::query {
namespace {

using testing::drain;
using testing::indexed_text;
using testing::matching_docs;
using testing::open_segment;

// An in-RAM index together with the handles of its fields. The tests name fields through these
// handles, so a handle is only meaningful with the index beside it.
struct TwoFields {
  Index index;
  Field title;
  Field body;
  Field stored;
};

// Title is indexed with frequencies and body with documents alone, so the set query runs over two
// record levels. The third field is only stored, never indexed, which the error test at the end
// relies on.
TwoFields two_fields() {
  SchemaBuilder b;
  const Field title = b.add_text_field("title", indexed_text(IndexRecordOption::WithFreqs));
  const Field body = b.add_text_field("body", indexed_text(IndexRecordOption::Basic));
  const Field stored = b.add_text_field("stored", TextOptions().set_stored());
  return {Index::create_in_ram(std::move(b).build()), title, body, stored};
}

// Fills the two indexed fields and leaves the stored one empty.
document::CompactDoc doc(const TwoFields& f, std::string_view title, std::string_view body) {
  document::CompactDoc d;
  d.add_field_value(f.title, title);
  d.add_field_value(f.body, body);
  return d;
}

// Builds the weight with scoring disabled, from the schema alone. A failed build is recorded as a
// test failure and gives a null pointer, which callers dereference at once, so pass only queries
// whose weight must build; the error test calls `weight` itself.
std::unique_ptr<Weight> weight_of(const Query& query, const Schema& schema) {
  auto weight = query.weight(EnableScoring::disabled_from_schema(schema));
  EXPECT_TRUE(weight.has_value()) << (weight ? "" : weight.error().to_string());
  return weight ? std::move(*weight) : nullptr;
}

// The terms arrive as b:y, a:q, b:x, b:y. They must come out grouped by ascending field and sorted
// within each field, with the second b:y gone, leaving three terms.
TEST(TermSetQuery, SortsAndDropsRepeatsPerField) {
  const Field a(0);
  const Field b(1);
  const TermSetQuery query({Term::from_field_text(b, "y"), Term::from_field_text(a, "q"),
                            Term::from_field_text(b, "x"), Term::from_field_text(b, "y")});
  EXPECT_EQ(query.debug_string(),
            "TermSetQuery { terms_map: {Field(0): [Term(field=0, type=Str, \"q\")], "
            "Field(1): [Term(field=1, type=Str, \"x\"), Term(field=1, type=Str, \"y\")]} }");
  EXPECT_EQ(query.box_clone()->debug_string(), query.debug_string());
  std::vector<std::pair<Term, bool>> visited;
  // The visitor sees the same three terms in the same order as the debug string, each with the
  // positions flag false.
  query.query_terms([&](const Term& term, bool positions) { visited.emplace_back(term, positions); });
  EXPECT_EQ(visited, (std::vector<std::pair<Term, bool>>{{Term::from_field_text(a, "q"), false},
                                                          {Term::from_field_text(b, "x"), false},
                                                          {Term::from_field_text(b, "y"), false}}));
}

// Checks the set query against an independent answer: each term is run alone as a term query and
// the documents are merged by hand.
TEST(TermSetQuery, EqualsTheUnionOfItsTermQueries) {
  const TwoFields f = two_fields();
  std::mt19937 rng(23);
  std::vector<document::CompactDoc> docs;
  for (int i = 0; i < 120; ++i) {
    docs.push_back(doc(f, fmt::format("t{} t{}", rng() % 30, rng() % 30), fmt::format("t{}", rng() % 30)));
  }
  const SegmentReader reader = open_segment(testing::write_segment(f.index, std::move(docs)));
  const Schema schema = f.index.schema();
  for (int round = 0; round < 20; ++round) {
    std::vector<Term> terms;
    // A set, because one document can match several terms. It also iterates in ascending order, so
    // the comparison below requires the query to give each document once and in order.
    std::set<DocId> expected;
    for (int i = 0; i < 5; ++i) {
      const Field field = rng() % 2 == 0 ? f.title : f.body;
      // Documents hold only t0 to t29, while terms are drawn from t0 to t39. A draw such as t35 is
      // absent from the segment and must add nothing without making the query fail. The same term
      // can also be drawn twice in a round.
      terms.push_back(Term::from_field_text(field, fmt::format("t{}", rng() % 40)));
      const auto single = weight_of(TermQuery(terms.back(), IndexRecordOption::Basic), schema);
      for (const DocId d : matching_docs(*single, reader)) expected.insert(d);
    }
    const auto set = weight_of(TermSetQuery(terms), schema);
    EXPECT_EQ(matching_docs(*set, reader), std::vector<DocId>(expected.begin(), expected.end()));
    // The count is compared apart from the document walk, so a document matching two terms must
    // not be counted twice here either.
    auto count = set->count(reader);
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(*count, expected.size());
  }
}

// With terms of one field each match scores the boost given to `scorer`; with terms of two fields
// each match scores 1, whatever the boost.
TEST(TermSetQuery, OneFieldScoresTheBoostSeveralFieldsScoreOne) {
  const TwoFields f = two_fields();
  std::vector<document::CompactDoc> docs;
  docs.push_back(doc(f, "a", "x"));
  docs.push_back(doc(f, "b", "a"));
  docs.push_back(doc(f, "c", "c"));
  const SegmentReader reader = open_segment(testing::write_segment(f.index, std::move(docs)));
  const Schema schema = f.index.schema();

  // Title a is in document 0 and title b in document 1. Both score exactly the 3.0 passed as
  // boost, with no part for frequency or length.
  const auto one_field = weight_of(TermSetQuery({Term::from_field_text(f.title, "a"), Term::from_field_text(f.title, "b")}), schema);
  auto scorer = one_field->scorer(reader, 3.0f);
  ASSERT_TRUE(scorer.has_value());
  EXPECT_EQ(drain(**scorer), (std::vector<std::pair<DocId, Score>>{{0, 3.0f}, {1, 3.0f}}));

  // Document 1 holds terms of both fields and is reported once.
  const auto two = weight_of(TermSetQuery({Term::from_field_text(f.title, "b"), Term::from_field_text(f.body, "a"),
                                           Term::from_field_text(f.body, "x")}),
                             schema);
  // The same 3.0 is passed, but the expected score is 1.0. Document 0 matches through body x, and
  // document 1 through both title b and body a, whose scores are not added up.
  auto both = two->scorer(reader, 3.0f);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(drain(**both), (std::vector<std::pair<DocId, Score>>{{0, 1.0f}, {1, 1.0f}}));

  auto explanation = two->explain(reader, 1);
  ASSERT_TRUE(explanation.has_value());
  EXPECT_EQ(explanation->description(), "BooleanQuery with no scoring");
  EXPECT_EQ(explanation->value(), 1.0f);
  // Document 2 holds only c in both fields. Explaining a document that does not match is an error,
  // not an explanation with value zero.
  auto unmatched = two->explain(reader, 2);
  ASSERT_FALSE(unmatched.has_value());
  EXPECT_EQ(unmatched.error().to_string(), "An invalid argument was passed: 'Document #(2) does not match'");

  // An empty set is a valid query: its weight builds, it matches no document, and its count is 0
  // rather than an error.
  const auto nothing = weight_of(TermSetQuery({}), schema);
  EXPECT_TRUE(matching_docs(*nothing, reader).empty());
  auto none = nothing->count(reader);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
}

// All three documents hold the value red, under the paths a, a.b and b. Only the first may match
// path a, so neither a shared start of the path nor an equal value is enough.
TEST(TermSetQuery, JsonTermsMatchTheirWholeKey) {
  SchemaBuilder b;
  const Field attrs = b.add_field(FieldEntry(
      "attrs", FieldType::json_object(JsonObjectOptions().set_indexing_options(TextFieldIndexing()))));
  const Index index = Index::create_in_ram(std::move(b).build());
  using document::OwnedObject;
  using document::OwnedValue;
  std::vector<document::CompactDoc> docs(3);
  docs[0].add_field_value(attrs, OwnedValue(OwnedObject{{"a", OwnedValue("red")}}));
  docs[1].add_field_value(attrs, OwnedValue(OwnedObject{{"a", OwnedValue(OwnedObject{{"b", OwnedValue("red")}})}}));
  docs[2].add_field_value(attrs, OwnedValue(OwnedObject{{"b", OwnedValue("red")}}));
  const SegmentReader reader = open_segment(testing::write_segment(index, std::move(docs)));
  // The key is built in two steps, first the path, then the type and text. The term must be
  // complete before it goes into the set, which matches it whole.
  Term term = Term::from_field_json_path(attrs, "a", false);
  term.append_type_and_str("red");
  EXPECT_EQ(matching_docs(*weight_of(TermSetQuery({term}), index.schema()), reader), (std::vector<DocId>{0}));
}

// Both queries can be constructed; the errors appear only when the weight is built.
TEST(TermSetQuery, WeightErrors) {
  const TwoFields f = two_fields();
  // The title term is valid, but one term of a field that is not indexed is enough to fail the
  // whole query.
  auto weight = TermSetQuery({Term::from_field_text(f.stored, "a"), Term::from_field_text(f.title, "a")})
                    .weight(EnableScoring::disabled_from_schema(f.index.schema()));
  ASSERT_FALSE(weight.has_value());
  EXPECT_EQ(weight.error().to_string(), "Schema error: 'Field \"stored\" is not indexed.'");

  // Two types of one field can give keys out of order for the automaton.
  auto mixed = TermSetQuery({Term::from_field_text(f.title, "\xff"), Term::from_field_u64(f.title, 1)})
                   .weight(EnableScoring::disabled_from_schema(f.index.schema()));
  // This failure is reported as an IoError, unlike the schema error above.
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().kind(), TessaryError::Kind::IoError);
}

}  // namespace
}  // namespace tessary::query
