// The position merges of phrase matching: the exact and slop merges against
// brute force over random lists, and tables for the walks whose results
// depend on their order (counting with slop, carrying spent slop), including
// spent slop beyond 255 and slops near 2^32. Long lists take a path through
// a bit window of positions; it is compared with the plain walks on lists
// of every shape the walks accept.
#include "tessary/src/query/position_merges.h"

#include <gtest/gtest.h>

#include "tessary/src/query/position_window.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace tessary::query {
namespace {

using Positions = std::vector<std::uint32_t>;

Positions random_positions(std::mt19937& rng, std::uint32_t below) {
  std::set<std::uint32_t> set;
  const std::size_t n = rng() % 8;
  while (set.size() < n) set.insert(static_cast<std::uint32_t>(rng() % below));
  return Positions(set.begin(), set.end());
}

TEST(PositionMerges, ExactAndSlopMergesAgreeWithBruteForce) {
  std::mt19937 rng(1);
  for (int round = 0; round < 2000; ++round) {
    const Positions left = random_positions(rng, 30);
    const Positions right = random_positions(rng, 30);
    const std::uint32_t slop = rng() % 4;
    Positions common;
    std::set_intersection(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(common));
    bool near = false;
    for (const auto l : left) {
      for (const auto r : right) near |= (l > r ? l - r : r - l) <= slop;
    }
    EXPECT_EQ(intersection_exists(left, right), !common.empty());
    EXPECT_EQ(intersection_count(left, right), common.size());
    Positions in_place = left;
    EXPECT_EQ(intersection(in_place, right), common.size());
    EXPECT_EQ(in_place, common);
    EXPECT_EQ(intersection_exists_with_slop(left, right, slop), near) << slop;
    Positions counted = left;
    const std::uint32_t count = intersection_count_with_slop(counted, right, slop, true);
    EXPECT_EQ(count > 0, near);
    EXPECT_EQ(counted.size(), count);
    // At slop 0 counting with slop is counting equal positions.
    if (slop == 0) {
      EXPECT_EQ(count, common.size());
    }
    Positions unchanged = left;
    EXPECT_EQ(intersection_count_with_slop(unchanged, right, slop, false), count);
    EXPECT_EQ(unchanged, left);
  }
}

// Lists long enough for the window path, of a given shape, around `base`.
enum class Shape { Ascending, EqualNeighbours, Wide, Unordered };

Positions shaped_positions(std::mt19937& rng, Shape shape, std::uint32_t base) {
  const std::size_t n = rng() % 80;
  Positions out;
  std::uint32_t p = base + rng() % 8;
  for (std::size_t k = 0; k < n; ++k) {
    switch (shape) {
      case Shape::Ascending: p += 1 + rng() % 6; break;
      case Shape::EqualNeighbours: p += rng() % 3; break;
      case Shape::Wide: p += 1 + rng() % 200; break;
      case Shape::Unordered: p = base + rng() % 100; break;
    }
    out.push_back(p);  // wraps past 2^32 like the positions it stands for
  }
  return out;
}

TEST(PositionMerges, WindowPathAgreesWithTheWalks) {
  std::mt19937 rng(7);
  const Shape shapes[] = {Shape::Ascending, Shape::EqualNeighbours, Shape::Wide, Shape::Unordered};
  // Near 0, anywhere, and just below 2^32 so that some lists wrap.
  const std::uint32_t bases[] = {0, 1'000'000, 4294967295u - 150};
  for (int round = 0; round < 3000; ++round) {
    const std::uint32_t base = bases[rng() % 3];
    const Positions left = shaped_positions(rng, shapes[rng() % 4], base);
    const Positions right = shaped_positions(rng, shapes[rng() % 4], base);
    SCOPED_TRACE(::testing::Message() << "round " << round);

    EXPECT_EQ(intersection_count(left, right), walk_intersection_count(left, right));
    EXPECT_EQ(intersection_exists(left, right), walk_intersection_exists(left, right));
    Positions in_place = left;
    Positions walked = left;
    EXPECT_EQ(intersection(in_place, right), walk_intersection(walked, right));
    EXPECT_EQ(in_place, walked);
  }
}

TEST(PositionWindow, HoldsStrictlyAscendingListsWithinItsSpan) {
  PositionWindow window;
  ASSERT_TRUE(window.load(Positions{100, 163, 164, 227, 228, 400}));
  for (const std::uint32_t p : {100u, 163u, 164u, 227u, 228u, 400u}) EXPECT_TRUE(window.contains(p)) << p;
  for (const std::uint32_t p : {0u, 99u, 101u, 165u, 226u, 229u, 399u, 401u, 4294967295u}) {
    EXPECT_FALSE(window.contains(p)) << p;
  }
  EXPECT_EQ(window.count_in(Positions{99, 100, 164, 165, 400, 401}), 3u);
  EXPECT_EQ(window.count_in(Positions{100, 100}), std::nullopt);

  const Positions refused[] = {{}, {5, 5}, {6, 5}, {0, PositionWindow::MAX_SPAN}, {4294967295u, 0}};
  for (const Positions& positions : refused) EXPECT_FALSE(window.load(positions));
  EXPECT_TRUE(window.load(Positions{0, PositionWindow::MAX_SPAN - 1}));
}

TEST(PositionMerges, CountWithSlopMovesThePhraseEndToTheRightTerm) {
  struct Case {
    Positions left, right;
    std::uint32_t slop;
    std::uint32_t count;
    Positions after;
  };
  const Case cases[] = {
      {{1, 3, 5}, {2, 6}, 1, 2, {2, 6}},
      // One match passes every left value up to r.
      {{1, 2, 3}, {2}, 1, 1, {2}},
      {{1, 2, 3}, {2, 3}, 1, 2, {2, 3}},
      {{}, {1}, 5, 0, {}},
      {{0}, {4294967295u}, 4294967295u, 1, {4294967295u}},
      {{4294967295u}, {0}, 4294967294u, 0, {}},
  };
  for (const Case& c : cases) {
    Positions left = c.left;
    EXPECT_EQ(intersection_count_with_slop(left, c.right, c.slop, true), c.count);
    EXPECT_EQ(left, c.after);
  }
}

TEST(PositionMerges, CarryingSlopRecordsSurvivorsWithTheirSpentSlop) {
  struct Case {
    const char* name;
    Positions left, left_slops, right;
    std::uint32_t slop;
    std::uint32_t count;
    Positions after, after_slops;
  };
  const Case cases[] = {
      {"fresh candidates spend the distance", {0}, {}, {2}, 2, 1, {0, 2}, {2, 2}},
      // Left runs out, and right's tail is too far from left's last.
      {"too far with what was spent", {0}, {1}, {2}, 2, 0, {}, {}},
      {"right walks up to the pivot, ties keep the least slop", {5}, {1}, {3, 4, 5}, 2, 1, {4, 5}, {2, 1}},
      {"the left tail within the slop of right's last", {1, 2, 9}, {0, 0, 1}, {1}, 1, 1, {1, 2}, {0, 1}},
      {"an empty right list empties left", {1, 2}, {0, 0}, {}, 3, 0, {}, {}},
      // Spent slop above 255 is kept whole: 150 + 150 + 150 is beyond 300.
      {"spent slop beyond 255", {150, 300}, {300, 300}, {450}, 300, 0, {}, {}},
      {"the largest slop", {0}, {4294967295u}, {0}, 4294967295u, 1, {0}, {4294967295u}},
      {"the largest slop spent, one more is too far", {0}, {4294967295u}, {1}, 4294967295u, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Positions left = c.left;
    Positions slops = c.left_slops;
    Positions positions_buffer;
    Positions slops_buffer;
    EXPECT_EQ(intersection_count_with_carrying_slop(left, slops, c.right, c.slop, false, positions_buffer,
                                                    slops_buffer),
              c.count);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(intersection_count_with_carrying_slop(left, slops, c.right, c.slop, true, positions_buffer,
                                                    slops_buffer),
              c.count);
    EXPECT_EQ(left, c.after);
    EXPECT_EQ(slops, c.after_slops);
    EXPECT_TRUE(positions_buffer.empty());
    EXPECT_TRUE(slops_buffer.empty());
  }
}

TEST(PositionMerges, ChainOfTermsDoesNotWrapItsSpentSlop) {
  // Terms 150 apart, slop 300: the second step spends 300, the third would
  // need 450. Kept in 8 bits, 300 would read as 44 and the third step pass.
  Positions left = {0};
  Positions slops;
  Positions positions_buffer;
  Positions slops_buffer;
  EXPECT_EQ(intersection_count_with_carrying_slop(left, slops, Positions{150}, 300, true, positions_buffer,
                                                  slops_buffer),
            1u);
  EXPECT_EQ(slops, (Positions{150, 150}));
  EXPECT_EQ(intersection_count_with_carrying_slop(left, slops, Positions{300}, 300, true, positions_buffer,
                                                  slops_buffer),
            1u);
  EXPECT_EQ(left, (Positions{150, 300}));
  EXPECT_EQ(slops, (Positions{300, 300}));
  EXPECT_EQ(intersection_count_with_carrying_slop(left, slops, Positions{450}, 300, false, positions_buffer,
                                                  slops_buffer),
            0u);
}

}  // namespace
}  // namespace tessary::query
