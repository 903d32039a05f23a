// The conjunction builder of the boolean weight: its shortcuts, the member
// order, the scores, and the term scorer instance.
#include "tessary/src/query/intersect_scorers.h"

#include <gtest/gtest.h>

#include "tessary/src/query/empty_scorer.h"
#include "tests/cpp/tessary/query/term_postings_fixture.h"
#include "tests/cpp/tessary/query/vec_scorer.h"

namespace tessary::query {
namespace {

using testing::drain_scored;
using testing::vec_scorer;
using testing::VecScorer;
using Scored = std::vector<std::pair<DocId, Score>>;


// A list with no members, or with members that share no document, gives an Empty scorer, so
// callers can test kind() instead of advancing. A list of one gives back that member itself.
TEST(IntersectScorers, ShortcutsForFewMembersAndNoCommonDocument) {
  std::unique_ptr<Scorer> none = intersect_scorers({}, 10);
  EXPECT_EQ(none->kind(), ScorerKind::Empty);
  EXPECT_EQ(none->doc(), TERMINATED);

  std::vector<std::unique_ptr<Scorer>> one;
  one.push_back(vec_scorer({2, 4}, 0.5f));
  // The raw pointer is taken before the move. Moving a unique_ptr leaves the object at its
  // address, so the comparison below proves that the single member comes back unwrapped.
  Scorer* const only = one.front().get();
  std::unique_ptr<Scorer> same = intersect_scorers(std::move(one), 10);
  EXPECT_EQ(same.get(), only);
  EXPECT_EQ(drain_scored(*same), (Scored{{2, 0.5f}, {4, 0.5f}}));

  // A member without documents, or members without a common one.
  for (const auto& second : {std::vector<DocId>{}, std::vector<DocId>{1, 3, 5}}) {
    // Built anew in each round because the call takes the members over. {2, 4} and {1, 3, 5} both
    // have documents but none in common, and that is already known when the builder returns.
    std::vector<std::unique_ptr<Scorer>> members;
    members.push_back(vec_scorer({2, 4}, 1.0f));
    members.push_back(vec_scorer(second, 1.0f));
    EXPECT_EQ(intersect_scorers(std::move(members), 10)->kind(), ScorerKind::Empty) << second.size();
  }
}

TEST(IntersectScorers, ScoresSumLeftAndRightThenTheOthers) {
  // 1.0, 2.0 and 3.0: (1 + 2) + 3. The cheapest member leads whatever its
  // place in the list.
  std::vector<std::unique_ptr<Scorer>> members;
  // The last argument is the cost. The list order is 30, 10, 20, so ordering by cost gives the
  // scores 1, 2, 3; documents 5 and 9 are in all three lists.
  members.push_back(std::make_unique<VecScorer>(std::vector<DocId>{1, 5, 9}, std::vector<Score>{3, 3, 3}, 30));
  members.push_back(std::make_unique<VecScorer>(std::vector<DocId>{0, 5, 9}, std::vector<Score>{1, 1, 1}, 10));
  members.push_back(std::make_unique<VecScorer>(std::vector<DocId>{5, 9, 12}, std::vector<Score>{2, 2, 2}, 20));
  std::unique_ptr<Scorer> x = intersect_scorers(std::move(members), 100);
  EXPECT_EQ(x->cost(), 10u);
  EXPECT_EQ(drain_scored(*x), (Scored{{5, 6.0f}, {9, 6.0f}}));

  // An f32 order that shows: (a + b) + c differs from a + (b + c) here.
  const Score a = 1e8f, b = -1e8f, c = 1.0f;
  // Near 1e8 neighbouring floats are 8 apart, so b + c rounds back to -1e8 and a + (b + c) is 0,
  // while (a + b) + c is 1. Without this difference the check below could not tell the two orders
  // apart.
  ASSERT_NE((a + b) + c, a + (b + c));
  std::vector<std::unique_ptr<Scorer>> order;
  // The rising costs 1, 2, 3 keep a, b, c in this order after ordering by cost.
  order.push_back(std::make_unique<VecScorer>(std::vector<DocId>{7}, std::vector<Score>{a}, 1));
  order.push_back(std::make_unique<VecScorer>(std::vector<DocId>{7}, std::vector<Score>{b}, 2));
  order.push_back(std::make_unique<VecScorer>(std::vector<DocId>{7}, std::vector<Score>{c}, 3));
  EXPECT_EQ(drain_scored(*intersect_scorers(std::move(order), 100)), (Scored{{7, (a + b) + c}}));
}

TEST(IntersectScorers, TwoCheapestTermScorersAreHeldByValue) {
  // The three terms have 4, 3 and 5 documents and share only 4 and 8.
  const testing::TermPostingsFixture fx({{{1, 4, 6, 8}, {}}, {{4, 8, 9}, {}}, {{0, 4, 5, 6, 8}, {}}},
                                        std::vector<std::uint8_t>(10, 3));
  const auto term = [&](std::size_t i) -> std::unique_ptr<Scorer> {
    return std::make_unique<TermScorer>(fx.scorer(i, fx.weight(i, 3.0f)));
  };
  {
    std::vector<std::unique_ptr<Scorer>> members;
    members.push_back(term(0));
    members.push_back(vec_scorer({4, 6, 8}, 1.0f));  // cost 3: second cheapest
    members.push_back(term(1));
    std::unique_ptr<Scorer> x = intersect_scorers(std::move(members), 10);
    // One of the two cheapest members is not a TermScorer, so the pair stays behind Scorer
    // pointers.
    EXPECT_NE(dynamic_cast<IntersectionScorer<std::unique_ptr<Scorer>>*>(x.get()), nullptr);
    EXPECT_EQ(x->doc(), 4u);
  }
  std::vector<std::unique_ptr<Scorer>> members;
  // Listed from most to fewest documents, so the builder has to reorder them: term 1 becomes left,
  // term 0 right, and term 2 goes to the others.
  members.push_back(term(2));
  members.push_back(term(0));
  members.push_back(term(1));
  std::unique_ptr<Scorer> x = intersect_scorers(std::move(members), 10);
  auto* typed = dynamic_cast<IntersectionScorer<TermScorer, std::unique_ptr<Scorer>>*>(x.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->intersection().left().size_hint(), 3u);
  EXPECT_EQ(typed->intersection().right().size_hint(), 4u);
  // The second argument of fx.score is an index into the term's postings: document 4 is at 0 in
  // term 1 and at 1 in terms 0 and 2. The grouping repeats the scorer's own, left plus right, then
  // the sum of the others started from zero, because the scores are compared exactly.
  const Score want = (fx.score(1, 0, fx.weight(1, 3.0f)) + fx.score(0, 1, fx.weight(0, 3.0f))) +
                     (0.0f + fx.score(2, 1, fx.weight(2, 3.0f)));
  EXPECT_EQ(x->doc(), 4u);
  EXPECT_EQ(x->score(), want);
  EXPECT_EQ(x->advance(), 8u);
  EXPECT_EQ(x->advance(), TERMINATED);
}

}  // namespace
}  // namespace tessary::query
