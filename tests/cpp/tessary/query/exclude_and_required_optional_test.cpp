// The exclusion and the required-optional scorer: the worked walks, how
// the excluded and optional parts are moved, and the score cache.
#include <gtest/gtest.h>

#include "tessary/src/query/exclude.h"
#include "tessary/src/query/required_optional_scorer.h"
#include "tests/cpp/tessary/query/term_postings_fixture.h"
#include "tests/cpp/tessary/query/vec_scorer.h"

namespace tessary::query {
namespace {

using testing::drain_scored;
using testing::vec_scorer;
using testing::VecScorer;
using Scored = std::vector<std::pair<DocId, Score>>;
using Scorers = std::vector<std::unique_ptr<Scorer>>;

TEST(Exclude, WalksAndSeeksPastExcludedDocuments) {
  // The excluded side scores 9.0 so that any leak of its score into the result would show; the
  // score stays the 0.5 of the underlying scorer.
  Exclude<std::unique_ptr<Scorer>> x(vec_scorer({1, 2, 3, 4}, 0.5f), vec_scorer({2, 4}, 9.0f));
  EXPECT_EQ(x.doc(), 1u);
  EXPECT_EQ(x.score(), 0.5f);
  EXPECT_EQ(x.size_hint(), 4u);  // the exclusion is ignored
  EXPECT_EQ(x.cost(), 4u);
  EXPECT_EQ(x.advance(), 3u);
  EXPECT_EQ(x.advance(), TERMINATED);

  Exclude<std::unique_ptr<Scorer>> s(vec_scorer({1, 2, 3, 4}, 0.5f), vec_scorer({2, 4}, 9.0f));
  // The seek lands on 2, which is excluded, and so has to go on to the next allowed document, 3.
  EXPECT_EQ(s.seek(2), 3u);

  Scorers two;
  two.push_back(vec_scorer({2}, 1.0f));
  two.push_back(vec_scorer({3}, 1.0f));
  // A document is dropped if any member of the list holds it: 2 falls to the first member and 3 to
  // the second.
  Exclude<Scorers> list(vec_scorer({1, 2, 3, 4}, 0.5f), std::move(two));
  EXPECT_EQ(drain_scored(list), (Scored{{1, 0.5f}, {4, 0.5f}}));

  // Everything excluded: exhausted from construction.
  Exclude<std::unique_ptr<Scorer>> all(vec_scorer({1, 2, 3}, 0.5f), vec_scorer({0, 1, 2, 3, 4}, 1.0f));
  EXPECT_EQ(all.doc(), TERMINATED);
}

TEST(Exclude, ExcludedSetsAreOnlyProbedAtAscendingCandidates) {
  auto first = std::make_unique<VecScorer>(std::vector<DocId>{2, 6}, 1.0f);
  auto second = std::make_unique<VecScorer>(std::vector<DocId>{4, 6, 8}, 1.0f);
  // The probe logs are taken before the scorers are moved into the list, since both pointers are
  // null afterwards.
  const auto first_probes = first->probes();
  const auto second_probes = second->probes();
  Scorers list;
  list.push_back(std::move(first));
  list.push_back(std::move(second));
  // The first member is asked about all six candidates and holds 2 and 6. The second is therefore
  // never asked about those two, although it holds 6 as well.
  Exclude<Scorers> x(vec_scorer({1, 2, 4, 6, 7, 9}, 1.0f), std::move(list));
  EXPECT_EQ(drain_scored(x), (Scored{{1, 1.0f}, {7, 1.0f}, {9, 1.0f}}));
  // The list stops at the first member that holds a document.
  EXPECT_EQ(*first_probes, (std::vector<DocId>{1, 2, 4, 6, 7, 9}));
  EXPECT_EQ(*second_probes, (std::vector<DocId>{1, 4, 7, 9}));
}

TEST(Exclude, OneTermScorerHeldByValue) {
  const testing::TermPostingsFixture fx({{{2, 4, 300}, {}}}, std::vector<std::uint8_t>(400, 5));
  // Here the excluded set is a TermScorer stored directly instead of behind a pointer; its
  // documents 2, 4 and 300 drop out.
  Exclude<TermScorer> x(vec_scorer({1, 2, 3, 4, 299, 300, 301}, 2.0f), fx.scorer(0, fx.weight(0, 5.0f)));
  EXPECT_EQ(drain_scored(x), (Scored{{1, 2.0f}, {3, 2.0f}, {299, 2.0f}, {301, 2.0f}}));
}

TEST(RequiredOptionalScorer, AddsTheOptionalScoreWhereBothMatch) {
  auto optional = std::make_unique<VecScorer>(std::vector<DocId>{3, 5}, 0.5f);
  const auto optional_scores = optional->score_calls();
  RequiredOptionalScorer<SumCombiner> s(vec_scorer({1, 3}, 2.0f), std::move(optional));
  EXPECT_EQ(s.size_hint(), 2u);
  EXPECT_EQ(s.doc(), 1u);
  EXPECT_EQ(s.score(), 2.0f);
  EXPECT_EQ(s.advance(), 3u);
  EXPECT_EQ(s.score(), 2.5f);
  // Cached: asked again, nothing moves or scores.
  EXPECT_EQ(s.score(), 2.5f);
  // Three score requests on the combined scorer lead to one call on the optional part: at document
  // 1 it does not match, and at 3 the second request is answered from the cache.
  EXPECT_EQ(*optional_scores, 1u);
  EXPECT_EQ(s.advance(), TERMINATED);  // 5 is never produced

  // Without scores: 1.0 everywhere, and the optional part still moves.
  auto moved = std::make_unique<VecScorer>(std::vector<DocId>{3, 5}, 0.5f);
  // The raw pointer stays usable after the move because the combined scorer now owns the same
  // object; it must not be used once that scorer is gone.
  VecScorer* const moved_view = moved.get();
  RequiredOptionalScorer<DoNothingCombiner> unscored(vec_scorer({1, 4}, 2.0f), std::move(moved));
  EXPECT_EQ(drain_scored(unscored), (Scored{{1, 1.0f}, {4, 1.0f}}));
  // Reaching required document 4 carried the optional part past 3 to its next document, 5.
  EXPECT_EQ(moved_view->doc(), 5u);
  EXPECT_EQ(*moved_view->score_calls(), 0u);

  // Moves go to the required part only.
  RequiredOptionalScorer<SumCombiner> seek(vec_scorer({1, 3, 7}, 2.0f), vec_scorer({3, 7}, 1.0f));
  EXPECT_EQ(seek.seek(2), 3u);
  EXPECT_EQ(seek.score(), 3.0f);
  // No required document equals 5, so the answer is a lower bound, 7. Asking for 7 itself then
  // reports a match, and the score there is again 2.0 + 1.0.
  EXPECT_EQ(seek.seek_danger(5), docset::SeekDangerResult::seek_lower_bound(7));
  EXPECT_EQ(seek.seek_danger(7), docset::SeekDangerResult::found());
  EXPECT_EQ(seek.score(), 3.0f);
}

}  // namespace
}  // namespace tessary::query
