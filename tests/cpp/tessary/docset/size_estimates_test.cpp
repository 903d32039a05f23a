// The union and intersection size estimates on worked values and at their
// edges (empty segment, NaN, overflow).
#include "tessary/src/docset/size_estimates.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessary::docset {
namespace {

TEST(SizeEstimates, Union) {
  struct Case {
    std::vector<std::uint32_t> sizes;
    std::uint32_t max_docs;
    std::uint32_t want;
  };
  const Case cases[] = {
      {{50, 50}, 100, 64},       // 1 - 0.6 x 0.6 = 0.64
      {{50, 50}, 0, 0},          // a NaN estimate over no document
      {{0}, 0, 0},               // 0 / 0
      {{}, 100, 0},              // no member
      {{100}, 100, 80},          // one member: 0.8 of it
      {{1000}, 100, 100},        // a member larger than the segment: capped
      {{1000, 1000}, 100, 0},    // ... and two: the product turns positive, clamped at 0
      {{1}, 5, 1},               // 0.8 rounds up
      {{3}, 8, 2},               // 2.4 rounds down
      {{1, 15}, 32, 13},         // 12.5: halves round away from zero
      {{5, 15}, 32, 15},         // 14.5
      {{4294967295u, 4294967295u}, 4294967295u, 4123168603u},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_union(c.sizes, c.max_docs), c.want) << c.max_docs;
}

TEST(SizeEstimates, Intersection) {
  struct Case {
    std::vector<std::uint32_t> sizes;
    std::uint32_t num_docs;
    std::uint32_t want;
  };
  const Case cases[] = {
      {{100, 50}, 1000, 6},         // 100 x 0.05 x 1.2
      {{100, 50}, 0, 0},            // no document
      {{}, 10, 0},                  // no member
      {{7}, 10, 7},                 // one member is its own hint
      {{1000, 1000, 1000}, 1000, 1000},  // 1000 x 1.2 x 1.1, capped by the smallest
      {{400, 500, 500, 500}, 1000, 66},  // 400 x .5 x 1.2 x .5 x 1.1 x .5 x 1.0
      {{10, 0}, 1000, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(estimate_intersection(c.sizes, c.num_docs), c.want) << c.num_docs;
}

}  // namespace
}  // namespace tessary::docset
