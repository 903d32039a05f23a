// The bound of a stored block pair under a search's weight, whatever the
// search's average length is against the segment's.
#include "tessary/src/query/block_max_bound.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessary::query {
namespace {

// For a pair (id, t) chosen as a block's best under the segment's table,
// every document the block may hold, any (id', t') whose factor under that
// table is not above the pair's, scores at most the bound under the
// search's weight.
TEST(BlockMaxBound, BoundsEveryDocumentThePairCanStandFor) {
  const float segment_average = 12.0f;
  const scoring::Bm25Weight segment = scoring::Bm25Weight::for_one_term_without_explain(50, 1000, segment_average);
  struct Pair {
    std::uint8_t id;
    std::uint32_t tf;
  };
  const Pair pairs[] = {{1, 1}, {12, 3}, {30, 40}, {60, 7}, {200, 254}};
  for (const float search_average : {1.5f, 12.0f, 120.0f, 5000.0f}) {
    for (const float boost : {1.0f, 3.5f}) {
      const scoring::Bm25Weight search = scoring::Bm25Weight::for_one_term(80, 3000, search_average).boost_by(boost);
      const BlockMaxBound bound(search, segment_average);
      for (const Pair& p : pairs) {
        const float pair_factor = segment.tf_factor(p.id, p.tf);
        const float b = bound.pair_bound(search, p.id, p.tf);
        ASSERT_LE(b, search.max_score());
        if (search_average == segment_average) {
          EXPECT_EQ(b, search.score(p.id, p.tf));
        }
        for (int id = 0; id < 256; ++id) {
          for (std::uint32_t tf = 1; tf <= 600; ++tf) {
            if (segment.tf_factor(static_cast<std::uint8_t>(id), tf) > pair_factor) break;
            ASSERT_LE(search.score(static_cast<std::uint8_t>(id), tf), b)
                << "average " << search_average << " pair (" << int(p.id) << ", " << p.tf << ") doc (" << id << ", "
                << tf << ")";
          }
        }
      }
    }
  }
}

// Cases where the pair says nothing: the weight's own bound.
TEST(BlockMaxBound, FallsBackToTheWeightsBound) {
  const scoring::Bm25Weight search = scoring::Bm25Weight::for_one_term(80, 3000, 10.0f);
  struct Case {
    const char* name;
    float boost;
    float segment_average;
  } cases[] = {
      {"negative weight, same average", -2.0f, 10.0f},
      {"negative weight, other average", -2.0f, 40.0f},
      {"segment average 0", 1.0f, 0.0f},
      {"segment average NaN", 1.0f, NAN},
      {"segment average infinite", 1.0f, INFINITY},
  };
  for (const Case& c : cases) {
    const scoring::Bm25Weight weight = search.boost_by(c.boost);
    const BlockMaxBound bound(weight, c.segment_average);
    EXPECT_EQ(bound.pair_bound(weight, 5, 1), weight.max_score()) << c.name;
  }
  // A NaN weight gives NaN, which the block loops treat as "skip nothing".
  const scoring::Bm25Weight nan_weight = search.boost_by(NAN);
  EXPECT_TRUE(std::isnan(BlockMaxBound(nan_weight, 40.0f).pair_bound(nan_weight, 5, 1)));
  // No correction: the pair's score.
  EXPECT_EQ(BlockMaxBound().pair_bound(search, 5, 2), search.score(5, 2));
}

}  // namespace
}  // namespace tessary::query
