// The all, empty and boost queries and their weights over real segments,
// with and without deleted documents; the default weight walks through
// them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tessary/src/query/all_query.h"
#include "tessary/src/query/all_scorer.h"
#include "tessary/src/query/boost_query.h"
#include "tessary/src/query/empty_query.h"
#include "tessary/src/query/term_query.h"
#include "tests/cpp/tessary/query/query_test_util.h"

namespace tessary::query {
namespace {

using segment_reader_testing::build_segment;
using segment_reader_testing::SegmentFixture;
using segment_reader_testing::with_deletes;
using testing::all_docs;
using testing::block_sizes;
using testing::no_score_blocks;
using testing::open_reader;

// Takes the all, empty and boost queries through all their levels: a query gives a weight for a
// scoring mode, and the weight gives a scorer for a segment reader and a boost. The tests compare
// what the levels answer for counts, scored walks, blocks, pruning and explanations. Counts leave
// deleted documents out, while walks hand them out with their scores. With 130 documents a walk
// needs two full blocks of 64 and one of 2.
constexpr std::uint32_t MAX_DOC = 130;
// Both ends of the segment and both sides of the first block border (63 and 64), where a slip by
// one would show.
const std::vector<DocId> DELETED = {0, 63, 64, 129};

// For queries whose weight must build. The refused query at the end of the file calls weight()
// itself to look at the error.
std::unique_ptr<Weight> weight_of(const Query& query, const EnableScoring& enable_scoring) {
  auto weight = query.weight(enable_scoring);
  EXPECT_TRUE(weight.has_value());
  return std::move(*weight);
}

TEST(AllQuery, EveryDocumentScoresOneAndCountsSeeOnlyAliveOnes) {
  const SegmentFixture fx = build_segment(MAX_DOC, {5});
  const EnableScoring off = EnableScoring::disabled_from_schema(fx.index.schema());
  const std::unique_ptr<Weight> weight = weight_of(AllQuery(), off);
  for (const bool deletes : {false, true}) {
    SCOPED_TRACE(deletes ? "with deletes" : "without deletes");
    const SegmentReader reader = open_reader(deletes ? with_deletes(fx.segment, DELETED, 7) : fx.segment);
    auto count = weight->count(reader);
    ASSERT_TRUE(count.has_value());
    // With deletes this is 130 - 4 = 126.
    EXPECT_EQ(*count, deletes ? MAX_DOC - DELETED.size() : MAX_DOC);

    auto hits = testing::scored(*weight, reader);
    ASSERT_TRUE(hits.has_value());
    ASSERT_EQ(hits->size(), MAX_DOC);  // deleted ones included
    for (DocId d = 0; d < MAX_DOC; ++d) EXPECT_EQ((*hits)[d], std::make_pair(d, 1.0f));

    auto blocks = no_score_blocks(*weight, reader);
    ASSERT_TRUE(blocks.has_value());
    EXPECT_EQ(blocks->docs, all_docs(MAX_DOC));
    // 130 = 64 + 64 + 2. The short last block ends the walk, with no empty call after it.
    EXPECT_EQ(blocks->sizes, (std::vector<std::size_t>{64, 64, 2}));

    auto above_lowest = testing::pruned(*weight, reader, std::numeric_limits<float>::lowest());
    ASSERT_TRUE(above_lowest.has_value());
    EXPECT_EQ(above_lowest->size(), MAX_DOC);
    // Pruning hands out only scores strictly above the threshold: every document scores exactly 1,
    // so a threshold of 1 leaves none, while the lowest float lets all 130 through.
    auto above_one = testing::pruned(*weight, reader, 1.0f);
    ASSERT_TRUE(above_one.has_value());
    EXPECT_TRUE(above_one->empty());
  }
}

TEST(AllQuery, ScorerWrapsOnlyForABoostOtherThanOne) {
  const SegmentFixture fx = build_segment(MAX_DOC, {});
  const SegmentReader reader = open_reader(fx.segment);
  const AllWeight weight;
  struct Case {
    Score boost;
    ScorerKind kind;
  };
  // Only a boost equal to 1 gives the bare scorer. Zero is wrapped too, since its documents still
  // match and must score 0, and NaN is wrapped because it compares unequal to 1.
  for (const Case c : {Case{1.0f, ScorerKind::All}, Case{2.0f, ScorerKind::Boost}, Case{0.0f, ScorerKind::Boost},
                       Case{std::nanf(""), ScorerKind::Boost}}) {
    auto scorer = weight.scorer(reader, c.boost);
    ASSERT_TRUE(scorer.has_value());
    EXPECT_EQ((*scorer)->kind(), c.kind) << c.boost;
    // NaN is not equal to itself, so the comparison in the other branch would fail even for the
    // right score.
    if (std::isnan(c.boost)) {
      EXPECT_TRUE(std::isnan((*scorer)->score()));
    } else {
      EXPECT_EQ((*scorer)->score(), c.boost);
    }
    EXPECT_EQ((*scorer)->size_hint(), MAX_DOC);
  }
  // A segment without documents: exhausted from the start.
  const SegmentFixture empty = build_segment(0, {});
  auto none = weight.scorer(open_reader(empty.segment), 1.0f);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->doc(), TERMINATED);
}

TEST(AllQuery, ExplainsDocumentsBelowMaxDoc) {
  const SegmentFixture fx = build_segment(MAX_DOC, {});
  const SegmentReader reader = open_reader(fx.segment);
  const AllWeight weight;
  // Ids run from 0 to 129, so this is the last document that can be explained and MAX_DOC the
  // first that is refused.
  auto explained = weight.explain(reader, MAX_DOC - 1);
  ASSERT_TRUE(explained.has_value());
  EXPECT_EQ(explained->description(), "AllQuery");
  EXPECT_EQ(explained->value(), 1.0f);
  auto beyond = weight.explain(reader, MAX_DOC);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(*beyond.error().text(), "Document #(130) does not match");
  EXPECT_EQ(AllQuery().debug_string(), "AllQuery");
}

TEST(EmptyQuery, MatchesNothing) {
  const SegmentFixture fx = build_segment(MAX_DOC, {});
  const EnableScoring off = EnableScoring::disabled_from_schema(fx.index.schema());
  const std::unique_ptr<Weight> weight = weight_of(EmptyQuery(), off);
  EXPECT_EQ(EmptyQuery().debug_string(), "EmptyQuery");
  for (const bool deletes : {false, true}) {
    const SegmentReader reader = open_reader(deletes ? with_deletes(fx.segment, DELETED, 7) : fx.segment);
    // The boost of 3 adds no wrapper here: the kind stays Empty, as there is no score to multiply.
    auto scorer = weight->scorer(reader, 3.0f);
    ASSERT_TRUE(scorer.has_value());
    EXPECT_EQ((*scorer)->kind(), ScorerKind::Empty);
    EXPECT_EQ(*weight->count(reader), 0u);
    EXPECT_TRUE(testing::scored(*weight, reader)->empty());
    EXPECT_TRUE(testing::pruned(*weight, reader, std::numeric_limits<float>::lowest())->empty());
    // The buffered default loop: one call, with an empty list.
    EXPECT_EQ(no_score_blocks(*weight, reader)->sizes, std::vector<std::size_t>{0});
    // Document 3 exists in the segment, so the refusal comes from the query and not from the range
    // of ids.
    auto explained = weight->explain(reader, 3);
    ASSERT_FALSE(explained.has_value());
    EXPECT_EQ(*explained.error().text(), "Document #(3) does not match");
  }
}

TEST(BoostQuery, DebugFormAndTerms) {
  struct Case {
    Score boost;
    const char* text;
  };
  // The text has no exponent and shows the shortest digits that name the float: 1e20f really holds
  // 100000002004087734272, yet it prints as 1 and twenty zeros.
  for (const Case c : {Case{2.0f, "Boost(query=AllQuery, boost=2)"}, Case{0.1f, "Boost(query=AllQuery, boost=0.1)"},
                       Case{1e20f, "Boost(query=AllQuery, boost=100000000000000000000)"},
                       Case{-0.5f, "Boost(query=AllQuery, boost=-0.5)"}}) {
    EXPECT_EQ(BoostQuery(std::make_unique<AllQuery>(), c.boost).debug_string(), c.text);
  }
  const BoostQuery nested(std::make_unique<BoostQuery>(std::make_unique<EmptyQuery>(), 3.0f), 0.5f);
  EXPECT_EQ(nested.debug_string(), "Boost(query=Boost(query=EmptyQuery, boost=3), boost=0.5)");
  const std::unique_ptr<Query> copy = nested.box_clone();
  EXPECT_EQ(copy->debug_string(), nested.debug_string());
  EXPECT_NE(&static_cast<const BoostQuery&>(*copy).query(), &nested.query());  // a deep copy

  const Term term = Term::from_field_text(Field::from_field_id(1), "abc");
  const BoostQuery boosted(std::make_unique<TermQuery>(term, IndexRecordOption::WithFreqs), 2.0f);
  std::vector<std::pair<Term, bool>> visited;
  boosted.query_terms([&](const Term& t, bool positions) { visited.emplace_back(t, positions); });
  // The boost adds no terms of its own. It passes the visitor on to the inner query, whose one
  // term arrives with the positions flag false under WithFreqs.
  EXPECT_EQ(visited, (std::vector<std::pair<Term, bool>>{{term, false}}));
  std::size_t none = 0;
  AllQuery().query_terms([&](const Term&, bool) { ++none; });
  EXPECT_EQ(none, 0u);
}

TEST(BoostQuery, ScoringOffReturnsTheInnerWeightScoringOnMultiplies) {
  const SegmentFixture fx = build_segment(MAX_DOC, {});
  const SegmentReader reader = open_reader(with_deletes(fx.segment, DELETED, 7));
  const testing::UnusedStatistics statistics;
  const EnableScoring on = EnableScoring::enabled_from_statistics_provider(statistics, nullptr, fx.index.schema());
  const EnableScoring off = EnableScoring::disabled_from_schema(fx.index.schema());

  const BoostQuery query(std::make_unique<AllQuery>(), 2.0f);
  const std::unique_ptr<Weight> unboosted = weight_of(query, off);
  // With scoring off the boost vanishes when the weight is built, so the scorer below answers 1
  // and not 2.
  EXPECT_NE(dynamic_cast<const AllWeight*>(unboosted.get()), nullptr);
  EXPECT_EQ((*unboosted->scorer(reader, 1.0f))->score(), 1.0f);

  const std::unique_ptr<Weight> boosted = weight_of(query, on);
  ASSERT_NE(dynamic_cast<const BoostWeight*>(boosted.get()), nullptr);
  auto scorer = boosted->scorer(reader, 1.0f);
  ASSERT_TRUE(scorer.has_value());
  EXPECT_EQ((*scorer)->score(), 2.0f);
  // A boost changes scores and never which documents match, so both counts are 130 - 4 = 126.
  EXPECT_EQ(*boosted->count(reader), *unboosted->count(reader));
  EXPECT_EQ(*boosted->count(reader), MAX_DOC - DELETED.size());
  auto hits = testing::scored(*boosted, reader);
  ASSERT_TRUE(hits.has_value());
  EXPECT_EQ(hits->size(), MAX_DOC);
  // The last hit is document 129, which is deleted: the walk still hands it out, with the boosted
  // score 1 x 2.
  EXPECT_EQ(hits->back().second, 2.0f);

  auto explained = boosted->explain(reader, 5);
  ASSERT_TRUE(explained.has_value());
  EXPECT_EQ(explained->description(), "Boost x2 of ...");
  EXPECT_EQ(explained->value(), 2.0f);
  // The boost's explanation carries the product as its value and keeps the inner explanation,
  // worth 1, as its single detail.
  ASSERT_EQ(explained->details()->size(), 1u);
  EXPECT_EQ(explained->details()->at(0).description(), "AllQuery");
  // The inner weight refuses the document, and its message comes through without any mention of
  // the boost.
  auto not_matching = boosted->explain(reader, MAX_DOC);
  ASSERT_FALSE(not_matching.has_value());
  EXPECT_EQ(*not_matching.error().text(), "Document #(130) does not match");

  // Nested boosts: the scorer's boost is (1.0 x outer) x inner, in f32.
  const BoostQuery nested(std::make_unique<BoostQuery>(std::make_unique<AllQuery>(), 0.1f), 3.0f);
  // The weight is a temporary that is gone after this statement, so the scorer has to work without
  // it.
  auto nested_scorer = weight_of(nested, on)->scorer(reader, 1.0f);
  ASSERT_TRUE(nested_scorer.has_value());
  EXPECT_EQ((*nested_scorer)->score(), (1.0f * 3.0f) * 0.1f);
  // The product, about 0.3, is not 1, so AllWeight wraps its scorer.
  EXPECT_EQ((*nested_scorer)->kind(), ScorerKind::Boost);

  // Errors of the inner query come back unchanged.
  const BoostQuery failing(std::make_unique<TermQuery>(Term::from_field_text(fx.fields.stored, "x"),
                                                       IndexRecordOption::Basic),
                           2.0f);
  // The refusal comes while the weight is built, before any reader is involved, and even with
  // scoring off.
  auto refused = failing.weight(off);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(*refused.error().text(), "Field \"stored\" is not indexed.");
}

}  // namespace
}  // namespace tessary::query
