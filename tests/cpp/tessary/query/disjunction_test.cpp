// The disjunction with a minimum number of matching members, against a
// counting model.
#include "tessary/src/query/disjunction.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "tests/cpp/tessary/query/vec_scorer.h"

namespace tessary::query {
namespace {

using testing::drain_scored;
using testing::vec_scorer;
using Scored = std::vector<std::pair<DocId, Score>>;

// The member at index i scores 2^i at each of its documents, so a summed score tells exactly which
// members matched: 5.0 can only be the members at indexes 0 and 2.
std::vector<std::unique_ptr<Scorer>> members_of(const std::vector<std::vector<DocId>>& lists) {
  std::vector<std::unique_ptr<Scorer>> members;
  Score score = 1.0f;
  for (const auto& list : lists) {
    members.push_back(vec_scorer(list, score));
    score *= 2.0f;
  }
  return members;
}

TEST(Disjunction, MinimumMatches) {
  // The members score 1, 2 and 4. Document 3 is in the first two (1 + 2 = 3.0) and document 4 in
  // the last two (2 + 4 = 6.0); 1 and 7 occur once each and fall below the minimum of 2.
  Disjunction<SumCombiner> two(members_of({{1, 3}, {3, 4}, {4, 7}}), SumCombiner(), 2);
  EXPECT_EQ(two.size_hint(), 2u);
  EXPECT_EQ(two.cost(), 2u);
  EXPECT_EQ(drain_scored(two), (Scored{{3, 3.0f}, {4, 6.0f}}));
  EXPECT_EQ(two.advance(), TERMINATED);

  Disjunction<DoNothingCombiner> unscored(members_of({{1, 3}, {3, 4}, {4, 7}}), DoNothingCombiner(), 2);
  EXPECT_EQ(drain_scored(unscored), (Scored{{3, 1.0f}, {4, 1.0f}}));

  // More required than there are members: empty from the start.
  Disjunction<SumCombiner> four(members_of({{1, 3}, {3, 4}, {4, 7}}), SumCombiner(), 4);
  EXPECT_EQ(four.doc(), TERMINATED);
  EXPECT_EQ(four.advance(), TERMINATED);

  Disjunction<SumCombiner> none({}, SumCombiner(), 2);
  EXPECT_EQ(none.doc(), TERMINATED);
  EXPECT_EQ(none.size_hint(), 0u);
  EXPECT_EQ(none.cost(), 0u);

  // The last document matched by all.
  Disjunction<SumCombiner> last(members_of({{9}, {2, 9}, {9}}), SumCombiner(), 3);
  EXPECT_EQ(drain_scored(last), (Scored{{9, 7.0f}}));
}

TEST(Disjunction, RandomListsMatchTheCountingModel) {
  std::mt19937_64 rng(23);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::vector<DocId>> lists(2 + rng() % 5);
    std::map<DocId, std::pair<std::size_t, Score>> model;
    Score score = 1.0f;
    for (auto& list : lists) {
      // A density of 1 keeps all 300 documents, while 4 keeps about one in four.
      const unsigned density = 1 + static_cast<unsigned>(rng() % 4);
      for (DocId d = 0; d < 300; ++d) {
        if (rng() % density != 0) continue;
        list.push_back(d);
        ++model[d].first;
        model[d].second += score;
      }
      score *= 2.0f;
    }
    // The minimum runs from 2 to one more than the number of lists. At that top value no document
    // can qualify and the expected result is empty.
    const std::size_t minimum = 2 + rng() % lists.size();
    Scored want;
    // The map iterates in ascending document order, the order in which the drained scorer is
    // compared.
    for (const auto& [doc, counted] : model) {
      if (counted.first >= minimum) want.emplace_back(doc, counted.second);
    }
    Disjunction<SumCombiner> d(members_of(lists), SumCombiner(), minimum);
    // Sums of distinct powers of two are exact in any order.
    ASSERT_EQ(drain_scored(d), want) << round;
  }
}

}  // namespace
}  // namespace tessary::query
