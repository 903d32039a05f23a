// The fuzzy term query over segments written by the segment writer: which
// terms each distance, flag and mode selects (counted in characters), the
// restriction of JSON terms to their path, constant scores, and the errors
// of building its weight.
#include "tessary/src/query/fuzzy_term_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessary/levenshtein/automaton_builder.h"
#include "tests/cpp/tessary/query/query_test_util.h"
#include "tests/cpp/tessary/query/segment_builder.h"

namespace tessary::query {
namespace {

using testing::drain;
using testing::indexed_text;
using testing::matching_docs;
using testing::open_segment;

// A word's position is its document number, which selected_words uses to turn documents back into
// words; reordering the list changes the expected order in the cases. The literal for über is
// split after its second byte because a hex escape takes in every hex digit that follows, and "be"
// would be read as part of it. In ubér the next letter is r, so no split is needed.
const std::vector<std::string> WORDS = {
    "abc", "acb", "abcd", "abd", "xbc", "ab", "abcdef", "zzz", "\xc3\xbc" "ber" /* über */, "uber",
    "ub\xc3\xa9r" /* ubér */, "aber",
};

struct Words {
  Index index;
  Field word;
  SegmentReader reader;
};

// Makes a fresh index with one segment, in which each entry of WORDS is one document.
Words words() {
  SchemaBuilder b;
  const Field word = b.add_text_field("word", indexed_text(IndexRecordOption::Basic, "raw"));
  const Index index = Index::create_in_ram(std::move(b).build());
  return {index, word, open_segment(testing::write_texts(index, word, WORDS))};
}

// Only meaningful for a reader made by words(), since the document numbers index WORDS. If the
// weight cannot be built, the failure is recorded and an empty list returned, so the caller's
// comparison still runs.
std::vector<std::string> selected_words(const Query& query, const Schema& schema, const SegmentReader& reader) {
  auto weight = query.weight(EnableScoring::disabled_from_schema(schema));
  EXPECT_TRUE(weight.has_value()) << (weight ? "" : weight.error().to_string());
  std::vector<std::string> out;
  if (!weight) return out;
  for (const DocId doc : matching_docs(**weight, reader)) out.push_back(WORDS[doc]);
  return out;
}

TEST(FuzzyTermQuery, TermsWithinTheDistance) {
  const Words w = words();
  struct Case {
    const char* text;
    std::uint8_t distance;
    bool transposition_cost_one;
    bool prefix;
    std::vector<std::string> words;  // in document order
  };
  // From "abc" with one edit, abcd is an insertion, ab a deletion, abd and xbc substitutions,
  // while abcdef is three insertions away and comes in only as a prefix match. From über with one
  // edit, uber and aber each replace the ü, but ubér differs in two characters and needs distance
  // 2. Counted in bytes, ü to u would already cost two edits.
  const Case cases[] = {
      {"abc", 0, true, false, {"abc"}},
      {"abc", 0, false, true, {"abc", "abcd", "abcdef"}},
      // acb swaps two characters: one edit only when a swap costs one.
      {"abc", 1, true, false, {"abc", "acb", "abcd", "abd", "xbc", "ab"}},
      {"abc", 1, false, false, {"abc", "abcd", "abd", "xbc", "ab"}},
      // Some prefix within one: "ac" of acb, "abe" of aber.
      {"abc", 1, false, true, {"abc", "acb", "abcd", "abd", "xbc", "ab", "abcdef", "aber"}},
      // One substituted character, however many bytes it takes.
      {"uber", 1, true, false, {"\xc3\xbc" "ber", "uber", "ub\xc3\xa9r", "aber"}},
      {"\xc3\xbc" "ber", 1, true, false, {"\xc3\xbc" "ber", "uber", "aber"}},
      {"\xc3\xbc" "ber", 2, false, false, {"\xc3\xbc" "ber", "uber", "ub\xc3\xa9r", "aber"}},
      {"zzzz", 1, true, false, {"zzz"}},
      {"qqq", 2, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} d{} swap{} prefix {}", c.text, c.distance, c.transposition_cost_one ? 1 : 2,
                             c.prefix));
    const FuzzyTermQuery query(Term::from_field_text(w.word, c.text), c.distance, c.transposition_cost_one, c.prefix);
    EXPECT_EQ(selected_words(query, w.index.schema(), w.reader), c.words);
  }
  // Each cell of the builder table was built once, however many queries used it.
  for (const std::uint8_t d : {0, 1, 2}) {
    // At most one, not exactly one, so a cell that was never built is accepted too.
    for (const bool t : {false, true}) EXPECT_LE(levenshtein::AUTOMATON_BUILDER.builds_for_testing(d, t), 1u);
  }
  // Four of the cases above use distance 1 with cheap swaps, so this cell must have been built,
  // and the exact count shows that the counter works. The builder is shared by the whole process,
  // so the count stays 1 even if another test used the cell first.
  EXPECT_EQ(levenshtein::AUTOMATON_BUILDER.builds_for_testing(1, true), 1u);
}

TEST(FuzzyTermQuery, EveryMatchScoresTheBoostWhateverTheScoring) {
  const Words w = words();
  // Leaving out the fourth argument means whole-word matching: that gives the six hits expected
  // below, where prefix matching would add abcdef and aber.
  const FuzzyTermQuery query(Term::from_field_text(w.word, "abc"), 1, true);
  const testing::UnusedStatistics statistics;
  for (const EnableScoring& enable :
       {EnableScoring::disabled_from_schema(w.index.schema()),
        EnableScoring::enabled_from_statistics_provider(statistics, nullptr, w.index.schema())}) {
    auto weight = query.weight(enable);
    ASSERT_TRUE(weight.has_value());
    auto scorer = (*weight)->scorer(w.reader, 2.5f);
    ASSERT_TRUE(scorer.has_value());
    const auto hits = drain(**scorer);
    ASSERT_EQ(hits.size(), 6u);
    // The exact match abc scores the same as words one edit away: the distance decides whether a
    // term matches but does not enter the score.
    for (const auto& [doc, score] : hits) EXPECT_EQ(score, 2.5f) << WORDS[doc];
    // Document 1 is acb, matched through the swap. explain takes no boost, so its value is 1 even
    // though the scorer above was given 2.5.
    auto explanation = (*weight)->explain(w.reader, 1);
    ASSERT_TRUE(explanation.has_value());
    EXPECT_EQ(explanation->description(), "AutomatonScorer");
    EXPECT_EQ(explanation->value(), 1.0f);
  }
}

TEST(FuzzyTermQuery, JsonTermsStayOnTheirPath) {
  SchemaBuilder b;
  const Field attrs = b.add_field(FieldEntry(
      "attrs", FieldType::json_object(JsonObjectOptions().set_indexing_options(TextFieldIndexing()))));
  const Index index = Index::create_in_ram(std::move(b).build());
  using document::OwnedObject;
  using document::OwnedValue;
  // The position in this vector is the document number. Documents 0 and 2 have a close string
  // under "a"; the others are near misses through another path or another value type.
  std::vector<document::CompactDoc> docs(5);
  docs[0].add_field_value(attrs, OwnedValue(OwnedObject{{"a", OwnedValue("abc")}}));
  // The key of this one is also a single substitution away, but in the path: "b" for "a".
  docs[1].add_field_value(attrs, OwnedValue(OwnedObject{{"b", OwnedValue("abc")}}));
  docs[2].add_field_value(attrs, OwnedValue(OwnedObject{{"a", OwnedValue("abd")}}));
  docs[3].add_field_value(attrs, OwnedValue(OwnedObject{{"a", OwnedValue(std::uint64_t{5})}}));
  // Its key "ab\0sabc" is one edit from "a\0sabc", but another path.
  docs[4].add_field_value(attrs, OwnedValue(OwnedObject{{"ab", OwnedValue("abc")}}));
  const SegmentReader reader = open_segment(testing::write_segment(index, std::move(docs)));

  Term term = Term::from_field_json_path(attrs, "a", false);
  term.append_type_and_str("abc");
  // specialized_weight gives the concrete weight, whose json_path_bytes can be read, and needs no
  // scoring argument.
  auto weight = FuzzyTermQuery(term, 1, true).specialized_weight();
  ASSERT_TRUE(weight.has_value());
  // The zero byte that ends the path belongs to the restriction. With "a" alone, keys under "ab"
  // would start with the same bytes and document 4 could match.
  EXPECT_EQ(weight->json_path_bytes(), (std::vector<std::uint8_t>{'a', 0x00}));
  EXPECT_EQ(matching_docs(*weight, reader), (std::vector<DocId>{0, 2}));

  // A text term is not restricted.
  auto text_weight = FuzzyTermQuery(Term::from_field_text(attrs, "abc"), 1, true).specialized_weight();
  ASSERT_TRUE(text_weight.has_value());
  // The restriction follows from the type of the term, not of the field: attrs is a JSON field
  // here, yet a plain text term gets no path.
  EXPECT_FALSE(text_weight->json_path_bytes().has_value());
}

TEST(FuzzyTermQuery, WeightErrors) {
  const Field f(0);
  // Builds a JSON term with the path "a" and leaves the typed value to the callback, so each case
  // can append a different type.
  const auto json_with = [&](auto&& append) {
    Term term = Term::from_field_json_path(f, "a", false);
    append(term);
    return term;
  };
  // The byte 0xFF never occurs in valid UTF-8, so any text holding it fails to decode.
  const std::vector<std::uint8_t> not_utf8 = {'a', 0xFF};
  struct Case {
    const char* name;
    Term term;
    std::uint8_t distance;
    std::string text;
  };
  const std::string string_term = "The fuzzy term query requires a string term.";
  // The order of the checks shows in the messages: a u64 term with distance 255 is refused for its
  // distance, not its type. Text that is not UTF-8 is refused even at distance 0, where no edits
  // are allowed.
  const std::vector<Case> cases = {
      {"distance 3", Term::from_field_text(f, "abc"), 3,
       "Levenshtein distance of 3 is not allowed. Choose a value less than 3"},
      {"distance 255, before the type", Term::from_field_u64(f, 1), 255,
       "Levenshtein distance of 255 is not allowed. Choose a value less than 3"},
      {"u64", Term::from_field_u64(f, 1), 1, string_term},
      {"i64", Term::from_field_i64(f, -1), 1, string_term},
      {"f64", Term::from_field_f64(f, 1.5), 1, string_term},
      {"bool", Term::from_field_bool(f, true), 1, string_term},
      {"date", Term::from_field_date(f, DateTime::from_timestamp_nanos(0)), 1, string_term},
      {"facet", Term::from_facet(f, *Facet::from_text("/a")), 1, string_term},
      {"bytes", Term::from_field_bytes(f, not_utf8), 1, string_term},
      {"ip", Term::from_field_ip_addr(f, Ipv6Addr{}), 1, string_term},
      {"text not utf-8", Term::with_bytes_and_field_and_payload(Type::Str, f, not_utf8), 0, string_term},
      {"json u64", json_with([](Term& t) { t.append_type_and_fast_value(std::uint64_t{5}); }), 1,
       "The fuzzy term query requires a string path type for a json term. Found U64"},
      {"json f64", json_with([](Term& t) { t.append_type_and_fast_value(2.5); }), 1,
       "The fuzzy term query requires a string path type for a json term. Found F64"},
      {"json bool", json_with([](Term& t) { t.append_type_and_fast_value(false); }), 2,
       "The fuzzy term query requires a string path type for a json term. Found Bool"},
      {"json string not utf-8", json_with([&](Term& t) {
         // The type tag and "x" are written first and the raw bytes follow, so the value is still
         // typed as a string. It passes the type check and fails only when the text is decoded.
         t.append_type_and_str("x");
         t.append_bytes(not_utf8);
       }),
       1, "Failed to convert json term value bytes to utf8 string."},
  };
  // The schema has no fields, so Field(0) does not exist in it: each error has to come from the
  // distance and the term alone, before any field is looked up.
  const Schema schema = SchemaBuilder().build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto weight = FuzzyTermQuery(c.term, c.distance, true).weight(EnableScoring::disabled_from_schema(schema));
    ASSERT_FALSE(weight.has_value());
    EXPECT_EQ(weight.error().kind(), TessaryError::Kind::InvalidArgument);
    EXPECT_EQ(weight.error().to_string(), "An invalid argument was passed: '" + c.text + "'");
  }
}

TEST(FuzzyTermQuery, DebugFormCopiesAndNoTerms) {
  // No index is needed, since the query only stores its term and settings. new_prefix takes no
  // prefix argument and sets it itself, as the debug text shows.
  const FuzzyTermQuery query = FuzzyTermQuery::new_prefix(Term::from_field_text(Field(2), "ab"), 1, false);
  EXPECT_TRUE(query.prefix());
  EXPECT_EQ(query.debug_string(),
            "FuzzyTermQuery { term: Term(field=2, type=Str, \"ab\"), distance: 1, transposition_cost_one: false, "
            "prefix: true }");
  EXPECT_EQ(query.box_clone()->debug_string(), query.debug_string());
  // The visitor must never be called: the words a fuzzy query matches are not known without a
  // segment, and its own term is not reported in their place.
  int terms = 0;
  query.query_terms([&](const Term&, bool) { ++terms; });
  EXPECT_EQ(terms, 0);
}

}  // namespace
}  // namespace tessary::query
