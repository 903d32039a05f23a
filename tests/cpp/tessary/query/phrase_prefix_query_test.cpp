// The phrase prefix query over segments written by the segment writer: the
// choice of prefix, the expansion to the first 50 keys of each segment, the
// positions an expansion must take with one and with several phrase terms,
// the one-term range, scores, explanations and errors.
#include "tessary/src/query/phrase_prefix_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/src/query/inverted_index_range_weight.h"
#include "tests/cpp/tessary/query/segment_builder.h"

namespace tessary::query {
namespace {

using testing::indexed_text;
using testing::matching_docs;
using testing::open_segment;

struct Fields {
  Index index;
  Field body;
  Field flat;  // indexed without positions
};

// Two text fields that differ only in what is indexed: body keeps positions, flat stops at
// frequencies. The phrase tests use body; flat serves to provoke the schema error.
Fields fields() {
  SchemaBuilder b;
  const Field body = b.add_text_field("body", indexed_text(IndexRecordOption::WithFreqsAndPositions));
  const Field flat = b.add_text_field("flat", indexed_text(IndexRecordOption::WithFreqs));
  return {Index::create_in_ram(std::move(b).build()), body, flat};
}

// Keeps the given order and any repeated offsets, so a test can hand the query unsorted input.
std::vector<std::pair<std::size_t, Term>> terms_at(Field field,
                                                   const std::vector<std::pair<std::size_t, std::string>>& words) {
  std::vector<std::pair<std::size_t, Term>> terms;
  for (const auto& [offset, word] : words) terms.emplace_back(offset, Term::from_field_text(field, word));
  return terms;
}

// Documents the query matches in one segment, without scoring. A failed weight is reported as a
// test failure and gives an empty list, so a test that expects no documents still fails on an
// error.
std::vector<DocId> docs_of(const PhrasePrefixQuery& query, const Fields& f, const SegmentReader& reader) {
  auto weight = query.weight(EnableScoring::disabled_from_schema(f.index.schema()));
  EXPECT_TRUE(weight.has_value()) << (weight ? "" : weight.error().to_string());
  return weight ? matching_docs(**weight, reader) : std::vector<DocId>{};
}

TEST(PhrasePrefixQuery, TheGreatestOffsetIsThePrefix) {
  const Field f(0);
  // Sorted by offset the terms are a, b, c1, c2. c1 and c2 share offset 2 and keep their given
  // order, so the last one, c2, becomes the prefix and c1 remains a phrase term.
  const auto query = PhrasePrefixQuery::new_with_offset(terms_at(f, {{1, "b"}, {2, "c1"}, {0, "a"}, {2, "c2"}}));
  EXPECT_EQ(query.prefix(), std::make_pair(std::size_t{2}, Term::from_field_text(f, "c2")));
  EXPECT_EQ(query.phrase_terms(),
            (std::vector<Term>{Term::from_field_text(f, "a"), Term::from_field_text(f, "b"), Term::from_field_text(f, "c1")}));
  EXPECT_EQ(query.max_expansions(), 50u);
  EXPECT_EQ(query.debug_string(),
            "PhrasePrefixQuery { field: Field(0), phrase_terms: [(0, Term(field=0, type=Str, \"a\")), "
            "(1, Term(field=0, type=Str, \"b\")), (2, Term(field=0, type=Str, \"c1\"))], "
            "prefix: (2, Term(field=0, type=Str, \"c2\")), max_expansions: 50 }");
  EXPECT_EQ(query.box_clone()->debug_string(), query.debug_string());
  std::vector<std::pair<Term, bool>> visited;
  query.query_terms([&](const Term& term, bool positions) { visited.emplace_back(term, positions); });
  ASSERT_EQ(visited.size(), 3u);  // never the prefix
  for (const auto& [term, positions] : visited) EXPECT_TRUE(positions);

  // Passes only if build throws an InvariantViolation with exactly this text. Returning normally
  // is recorded as a failure.
  const auto stops_with = [](auto&& build, const std::string& text) {
    try {
      build();
      ADD_FAILURE() << "no invariant violation, expected " << text;
    } catch (const quorvex::InvariantViolation& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  };
  stops_with([] { static_cast<void>(PhrasePrefixQuery::new_with_offset({})); },
             "A phrase prefix query is required to have at least one term.");
  stops_with(
      [&] {
        static_cast<void>(PhrasePrefixQuery::new_with_offset(
            {{0, Term::from_field_text(f, "a")}, {1, Term::from_field_text(Field(1), "b")}}));
      },
      "All terms from a phrase query must belong to the same field");
}

TEST(PhrasePrefixQuery, OnlyTheFirstFiftyKeysExpand) {
  const Fields f = fields();
  std::vector<std::string> texts;
  // Two digits with a leading zero make byte order equal number order, so key pNN belongs to
  // document NN and the first 50 keys are p00 to p49.
  for (int i = 0; i < 60; ++i) texts.push_back(fmt::format("big p{:02}", i));
  texts.push_back("big q00");
  // Document 61 holds the key p00 but before "big": the phrase must leave it out, while the lone
  // prefix below must find it.
  texts.push_back("p00 big");
  const SegmentReader reader = open_segment(testing::write_texts(f.index, f.body, texts));
  std::vector<DocId> first_fifty;
  for (DocId d = 0; d < 50; ++d) first_fifty.push_back(d);
  // Document 54 continues "big" with the 55th key only: not tried.
  EXPECT_EQ(docs_of(PhrasePrefixQuery::new_with_offset(terms_at(f.body, {{0, "big"}, {1, "p"}})), f, reader),
            first_fifty);

  // The prefix alone: the documents of the first 50 keys, no positions needed.
  const auto alone = PhrasePrefixQuery::new_with_offset(terms_at(f.body, {{0, "p"}}));
  auto weight = alone.weight(EnableScoring::disabled_from_schema(f.index.schema()));
  ASSERT_TRUE(weight.has_value());
  // With a single term there is no phrase to check, so the query builds a range weight over the
  // keys instead of a phrase prefix weight.
  const auto* range = dynamic_cast<const InvertedIndexRangeWeight*>(weight->get());
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->limit(), std::optional<std::uint64_t>(50));
  // The range ends before the prefix with its last byte raised by one: "p" gives "q", which shuts
  // out q00 in document 60.
  EXPECT_EQ(range->upper_bound(), Bound<std::vector<std::uint8_t>>::excluded({'q'}));
  std::vector<DocId> with_p00 = first_fifty;
  with_p00.push_back(61);
  EXPECT_EQ(matching_docs(**weight, reader), with_p00);
  auto scorer = (*weight)->scorer(reader, 4.0f);
  ASSERT_TRUE(scorer.has_value());
  // The range weight gives each match a constant score, here the boost.
  EXPECT_EQ((*scorer)->score(), 4.0f);
}

TEST(PhrasePrefixQuery, PrefixesWithoutAnUpperBoundStayLimited) {
  const Fields f = fields();
  std::vector<std::string> texts;
  for (int i = 0; i < 60; ++i) texts.push_back(fmt::format("big k{:02}", i));
  const SegmentReader reader = open_segment(testing::write_texts(f.index, f.body, texts));
  // Neither prefix has a last byte that can be raised: one has no bytes, the other only 0xff, the
  // greatest value. The range is therefore open at the top, and the key limit alone keeps the
  // expansion small.
  for (const std::string& prefix : {std::string(), std::string("\xff\xff")}) {
    const auto alone = PhrasePrefixQuery::new_with_offset({{0, Term::from_field_text(f.body, prefix)}});
    auto weight = alone.weight(EnableScoring::disabled_from_schema(f.index.schema()));
    ASSERT_TRUE(weight.has_value());
    const auto* range = dynamic_cast<const InvertedIndexRangeWeight*>(weight->get());
    ASSERT_NE(range, nullptr);
    EXPECT_TRUE(range->upper_bound().is_unbounded());
  }
  // The empty prefix expands to the 50 smallest keys: "big" and k00 .. k48.
  const auto empty = PhrasePrefixQuery::new_with_offset(terms_at(f.body, {{0, "big"}, {1, ""}}));
  // Of the 50 keys "big" adds nothing, as no text has "big big"; the other 49 each match one
  // document. Without the limit all 60 would match.
  EXPECT_EQ(docs_of(empty, f, reader).size(), 49u);
}

// The limit of 50 counts keys within one segment, so the same text can match in one segment and
// not in another.
TEST(PhrasePrefixQuery, SegmentsExpandOnTheirOwn) {
  const Fields f = fields();
  // In the second segment 55 keys sort before "pz".
  std::vector<std::string> second = {"big pz"};
  // These keys, pa00 to pa54, use up the 50 expansions before pz is reached, so "big pz" is not
  // found in the crowded segment. None of these texts has "big", so nothing else matches there
  // either.
  for (int i = 0; i < 55; ++i) second.push_back(fmt::format("pa{:02}", i));
  const SegmentReader first = open_segment(testing::write_texts(f.index, f.body, {"big pz", "big pa"}));
  const SegmentReader crowded = open_segment(testing::write_texts(f.index, f.body, second));
  const auto query = PhrasePrefixQuery::new_with_offset(terms_at(f.body, {{0, "big"}, {1, "p"}}));
  EXPECT_EQ(docs_of(query, f, first), (std::vector<DocId>{0, 1}));
  EXPECT_TRUE(docs_of(query, f, crowded).empty());
}

TEST(PhrasePrefixQuery, WhereTheExpansionMustSit) {
  const Fields f = fields();
  // Documents 0 and 1 test the distance after a single phrase term, 2 and 3 the place after "a b".
  // In document 4 the word xc contains c but does not start with it. Document 5 has the phrase
  // twice.
  const SegmentReader reader = open_segment(testing::write_texts(
      f.index, f.body, {"a bc", "a x bc", "a b cd", "a b x cd", "a b xc", "a b ca a b cb ca"}));
  struct Case {
    std::vector<std::pair<std::size_t, std::string>> terms;
    std::vector<DocId> docs;
  };
  const Case cases[] = {
      // One phrase term: the prefix's offset decides.
      {{{0, "a"}, {1, "b"}}, {0, 2, 3, 4, 5}},
      {{{0, "a"}, {2, "b"}}, {1}},
      // Several: right after the last phrase term, whatever the gap.
      {{{0, "a"}, {1, "b"}, {2, "c"}}, {2, 5}},
      {{{0, "a"}, {1, "b"}, {3, "c"}}, {2, 5}},
  };
  // With the prefix b at offset 2 only "a x bc" fits, since its bc is two places after a. With c
  // at offset 3 the answer is the same as at offset 2: document 3, with cd one place further on,
  // is not expected.
  for (const Case& c : cases) {
    EXPECT_EQ(docs_of(PhrasePrefixQuery::new_with_offset(terms_at(f.body, c.terms)), f, reader), c.docs)
        << c.terms.back().first;
  }

  // (phrase end, expansion occurrence) pairs: "a b ca" and "a b cb".
  const PhrasePrefixWeight weight(terms_at(f.body, {{0, "a"}, {1, "b"}}), {2, Term::from_field_text(f.body, "c")},
                                  std::nullopt, 50);
  auto scorer = weight.phrase_scorer(reader, 1.0f);
  // Two layers to check: the outer one holds an error if reading failed, the inner one is empty
  // when the segment has no scorer to offer.
  ASSERT_TRUE(scorer.has_value() && scorer->has_value());
  PhrasePrefixScorer& s = **scorer;
  EXPECT_FALSE(s.is_single_prefix());
  EXPECT_EQ(s.suffix_offset(), 0u);
  EXPECT_EQ(s.seek(5), 5u);
  // In document 5 the words are a b ca a b cb ca at positions 0 to 6. "a b" is followed by ca at 2
  // and by cb at 5; the ca at 6 follows cb, so it adds no third pair.
  EXPECT_EQ(s.phrase_count(), 2u);
  // TERMINATED is never reported as found, even when it is the target: the result is a lower bound
  // at the end.
  EXPECT_EQ(s.seek_danger(TERMINATED), docset::SeekDangerResult::seek_lower_bound(TERMINATED));
}

TEST(PhrasePrefixQuery, ScoresAndExplanations) {
  const Fields f = fields();
  const SegmentReader reader = open_segment(testing::write_texts(f.index, f.body, {"a b cat", "x", "a b car a b cow"}));
  // A weight made by hand, so that expected scores can be computed from the same object without
  // any collection statistics.
  const scoring::Bm25Weight bm25 = scoring::Bm25Weight::new_weight(scoring::Explanation("idf", 2.0f), 4.0f);

  // One phrase term: 1.0 whatever the weight and the boost.
  const PhrasePrefixWeight single(terms_at(f.body, {{0, "b"}}), {1, Term::from_field_text(f.body, "c")}, bm25, 50);
  auto single_scorer = single.scorer(reader, 3.0f);
  ASSERT_TRUE(single_scorer.has_value());
  EXPECT_EQ(testing::drain(**single_scorer), (std::vector<std::pair<DocId, Score>>{{0, 1.0f}, {2, 1.0f}}));

  // Several: the phrase part's BM25 over its own count (two "a b" in doc 2).
  const PhrasePrefixWeight multi(terms_at(f.body, {{0, "a"}, {1, "b"}}), {2, Term::from_field_text(f.body, "c")},
                                 bm25, 50);
  // The expected scores need the field norm id of the document, read here from the same segment
  // the scorer uses.
  auto norms = reader.fieldnorm_readers().get_field(f.body);
  ASSERT_TRUE(norms.has_value() && norms->has_value());
  auto multi_scorer = multi.scorer(reader, 3.0f);
  ASSERT_TRUE(multi_scorer.has_value());
  const auto hits = testing::drain(**multi_scorer);
  ASSERT_EQ(hits.size(), 2u);
  // hits[1] is document 2, after document 0. The count given to BM25 is 2, for its two "a b", and
  // the boost of 3 goes into the weight before scoring.
  EXPECT_EQ(hits[1].second, bm25.boost_by(3.0f).score((*norms)->fieldnorm_id(2), 2));
  auto explanation = multi.explain(reader, 2);
  ASSERT_TRUE(explanation.has_value());
  EXPECT_EQ(explanation->description(), "Phrase Prefix Scorer");
  // explain takes no boost, so its value is compared with the unboosted weight, unlike the
  // scorer's result above.
  EXPECT_EQ(explanation->value(), bm25.score((*norms)->fieldnorm_id(2), 2));
  ASSERT_TRUE(explanation->details().has_value());
  auto unmatched = multi.explain(reader, 1);
  // A document that does not match gives an error that names it, not an explanation with a zero
  // value.
  ASSERT_FALSE(unmatched.has_value());
  EXPECT_EQ(unmatched.error().to_string(), "An invalid argument was passed: 'Document #(1) does not match'");

  // Without scoring every match scores 1.0.
  auto plain = PhrasePrefixQuery::new_with_offset(terms_at(f.body, {{0, "a"}, {1, "b"}, {2, "c"}}))
                   .weight(EnableScoring::disabled_from_schema(f.index.schema()));
  ASSERT_TRUE(plain.has_value());
  auto plain_scorer = (*plain)->scorer(reader, 3.0f);
  ASSERT_TRUE(plain_scorer.has_value());
  // The boost of 3 has no effect either when scoring is disabled.
  for (const auto& [doc, score] : testing::drain(**plain_scorer)) EXPECT_EQ(score, 1.0f);
}

// Counts the terms it is asked about.
class CountingStatistics final : public scoring::Bm25StatisticsProvider {
 public:
  [[nodiscard]] TessaryResult<std::uint64_t> total_num_tokens(Field) const override { return 30; }
  [[nodiscard]] TessaryResult<std::uint64_t> total_num_docs() const override { return 10; }
  [[nodiscard]] TessaryResult<std::uint64_t> doc_freq(const Term& term) const override {
    // Recorded in call order, so the test can compare both which terms were asked for and their
    // order.
    asked.push_back(term);
    return 1;
  }
  // Mutable because doc_freq is const in the interface and still has to record its calls.
  mutable std::vector<Term> asked;
};

TEST(PhrasePrefixQuery, ScoringAsksForThePhraseTermsOnly) {
  const Fields f = fields();
  const SegmentReader reader = open_segment(testing::write_texts(f.index, f.body, {"a b cat", "a b dog"}));
  const CountingStatistics statistics;
  const auto query = PhrasePrefixQuery::new_with_offset(terms_at(f.body, {{0, "a"}, {1, "b"}, {2, "c"}}));
  auto weight = query.weight(EnableScoring::enabled_from_statistics_provider(statistics, nullptr, f.index.schema()));
  ASSERT_TRUE(weight.has_value());
  // Just a and b, in phrase order. The prefix c is not looked up, so its document frequency plays
  // no part in the weight.
  EXPECT_EQ(statistics.asked, query.phrase_terms());
  // "a b dog" has the phrase, but dog does not start with c.
  EXPECT_EQ(matching_docs(**weight, reader), (std::vector<DocId>{0}));
}

TEST(PhrasePrefixQuery, AbsentPhraseTermsAndFieldsWithoutPositions) {
  const Fields f = fields();
  const SegmentReader reader = open_segment(testing::write_texts(f.index, f.body, {"a bc"}));
  // The prefix b would expand to bc, but zz is not in the segment, and one absent phrase term
  // rules out every document. That is an empty result, not an error.
  EXPECT_TRUE(docs_of(PhrasePrefixQuery::new_with_offset(terms_at(f.body, {{0, "zz"}, {1, "b"}})), f, reader).empty());

  auto flat = PhrasePrefixQuery::new_with_offset(terms_at(f.flat, {{0, "a"}, {1, "b"}}))
                  .weight(EnableScoring::disabled_from_schema(f.index.schema()));
  // The missing positions are noticed while the weight is built, from the schema alone and before
  // any segment is read.
  ASSERT_FALSE(flat.has_value());
  EXPECT_EQ(flat.error().to_string(),
            "Schema error: 'Applied phrase query on field \"flat\", which does not have positions indexed'");
  auto flat_alone = PhrasePrefixQuery::new_with_offset(terms_at(f.flat, {{0, "b"}}))
                        .weight(EnableScoring::disabled_from_schema(f.index.schema()));
  // The same field is accepted with the prefix alone, because a range over keys needs no
  // positions.
  EXPECT_TRUE(flat_alone.has_value());
}

}  // namespace
}  // namespace tessary::query
