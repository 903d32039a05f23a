/*
 * Checks three orderings of floating-point values that, unlike `<`, give NaN a defined place: a
 * candidate order, a total order with NaNs last, and a total order over bit patterns. A table of
 * ranks supplies the expected answer for each pair of floats, and lists already in order do so for
 * doubles and for candidates with ids. Sorting then shows that the orders work as comparators.
 */
#include "src/common/float_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quorvex {
namespace {

// Building from bits fixes a NaN's sign and payload exactly, which the total order tells apart.
float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }
double from_bits64(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// One value with its rank under each order; equal ranks mean equivalent.
struct Ranked {
  const char* name;
  float value;
  int candidate;
  int nan_last;
  int total;
};

// Rows are listed in ascending `total` rank. The candidate order gives both zeros rank 4 and each
// NaN rank 9; the NaN-last order splits the zeros into 4 and 5 but still holds the NaNs equal, at
// 10.
const std::vector<Ranked>& ranked_values() {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float denorm = std::numeric_limits<float>::denorm_min();
  static const std::vector<Ranked> values = {
      {"-NaN quiet", from_bits(0xFFC00000), 9, 10, 0},
      {"-NaN payload 1", from_bits(0xFF800001), 9, 10, 1},
      {"-inf", -inf, 0, 0, 2},
      {"-1e30", -1e30f, 1, 1, 3},
      {"-1", -1.0f, 2, 2, 4},
      {"-denorm", -denorm, 3, 3, 5},
      {"-0", -0.0f, 4, 4, 6},
      {"+0", 0.0f, 4, 5, 7},
      {"+denorm", denorm, 5, 6, 8},
      {"1", 1.0f, 6, 7, 9},
      {"max", std::numeric_limits<float>::max(), 7, 8, 10},
      {"+inf", inf, 8, 9, 11},
      {"+NaN payload 1", from_bits(0x7F800001), 9, 10, 12},
      {"+NaN quiet", from_bits(0x7FC00000), 9, 10, 13},
  };
  return values;
}

TEST(FloatOrder, EveryPairFollowsItsRank) {
  for (const Ranked& a : ranked_values()) {
    for (const Ranked& b : ranked_values()) {
      SCOPED_TRACE(std::string(a.name) + " vs " + b.name);
      // Comparing two ranks yields the expected ordering. For -0 against +0 that is 4 <=> 4,
      // equivalent, here, but 4 <=> 5, less, under the NaN-last order.
      EXPECT_EQ(candidate_distance_cmp(a.value, b.value), a.candidate <=> b.candidate);
      EXPECT_EQ(candidate_distance_less(a.value, b.value), a.candidate < b.candidate);
      EXPECT_EQ(total_cmp_nan_last(a.value, b.value), a.nan_last <=> b.nan_last);
      EXPECT_EQ(total_less_nan_last(a.value, b.value), a.nan_last < b.nan_last);
      EXPECT_EQ(total_cmp(a.value, b.value), a.total <=> b.total);
      EXPECT_EQ(total_less(a.value, b.value), a.total < b.total);
      // The same values widened to double keep every order; a NaN keeps its
      // sign, and its payload order survives the widening.
      const double da = a.value;
      const double db = b.value;
      EXPECT_EQ(candidate_distance_cmp(da, db), a.candidate <=> b.candidate);
      EXPECT_EQ(total_cmp_nan_last(da, db), a.nan_last <=> b.nan_last);
    }
  }
}

TEST(FloatOrder, DoubleTotalOrderOnBitPatterns) {
  // Position serves as the rank, so no two entries may be equivalent. With the sign bit set, a
  // larger bit pattern sorts lower, which puts the quiet negative NaN before the one with payload
  // 1.
  const std::vector<double> ascending = {
      from_bits64(0xFFF8000000000000ull), from_bits64(0xFFF0000000000001ull),
      -std::numeric_limits<double>::infinity(), -2.5, -0.0, 0.0,
      std::numeric_limits<double>::denorm_min(), 1e300, std::numeric_limits<double>::infinity(),
      from_bits64(0x7FF0000000000001ull), from_bits64(0x7FF8000000000000ull)};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      EXPECT_EQ(total_cmp(ascending[i], ascending[j]), i <=> j) << i << " " << j;
      EXPECT_EQ(total_less(ascending[i], ascending[j]), i < j);
    }
  }
  // The same negative NaN that comes first in the total order comes last in these two.
  EXPECT_TRUE(total_less_nan_last(1e300, from_bits64(0xFFF8000000000000ull)));
  EXPECT_TRUE(candidate_distance_less(1e300, from_bits64(0xFFF8000000000000ull)));
}

TEST(FloatOrder, CandidatesTieBreakByNodeId) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Candidate {
    float distance;
    std::uint32_t id;
  };
  // Ascending under the candidate order.
  const std::vector<Candidate> expected = {
      {-1.0f, 4}, {-0.0f, 1}, {0.0f, 2}, {-0.0f, 3}, {0.5f, 0}, {0.5f, 7},
      {std::numeric_limits<float>::infinity(), 9}, {-nan, 5}, {nan, 6}, {nan, 8}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (std::size_t j = 0; j < expected.size(); ++j) {
      // Equal distances fall back to the id: the zeros with ids 1, 2 and 3 tie whatever their
      // sign, and so do the NaNs with ids 5, 6 and 8.
      EXPECT_EQ(candidate_cmp(expected[i].distance, expected[i].id, expected[j].distance,
                              expected[j].id),
                i <=> j)
          << i << " " << j;
    }
  }

  // The ids are unique, so no two candidates are equivalent and just one sorted result is
  // possible. That lets an unstable `std::sort` be checked by id alone, whatever order the shuffle
  // gives.
  std::vector<Candidate> shuffled = expected;
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::sort(shuffled.begin(), shuffled.end(), [](const Candidate& a, const Candidate& b) {
      return candidate_less(a.distance, a.id, b.distance, b.id);
    });
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(shuffled[i].id, expected[i].id);
  }
}

// A sort under each order puts the NaNs where the order says, which a
// comparison with `<` cannot do.
TEST(FloatOrder, SortsPlaceNaNs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> values = {3.0f, -nan, 1.0f, nan, -0.0f, 0.0f, -5.0f};

  auto sorted = values;
  std::sort(sorted.begin(), sorted.end(), [](float a, float b) { return total_less(a, b); });
  // A NaN equals nothing, itself included, so it is recognized by `isnan` and its sign bit.
  EXPECT_TRUE(std::signbit(sorted.front()) && std::isnan(sorted.front()));
  EXPECT_TRUE(std::isnan(sorted.back()) && !std::signbit(sorted.back()));
  EXPECT_EQ(sorted[1], -5.0f);
  // `== 0.0f` holds for both zeros; the sign bit tells which one this is.
  EXPECT_TRUE(std::signbit(sorted[2]) && sorted[2] == 0.0f);

  sorted = values;
  // The two NaNs are equivalent under this order, so `std::sort` could leave them either way
  // round.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](float a, float b) { return total_less_nan_last(a, b); });
  EXPECT_EQ(sorted[0], -5.0f);
  EXPECT_TRUE(std::signbit(sorted[1]) && sorted[1] == 0.0f);
  EXPECT_FALSE(std::signbit(sorted[2]));
  EXPECT_EQ(sorted[4], 3.0f);
  // Both NaNs last, in their original order (the sort is stable).
  EXPECT_TRUE(std::isnan(sorted[5]) && std::signbit(sorted[5]));
  EXPECT_TRUE(std::isnan(sorted[6]) && !std::signbit(sorted[6]));
}

}  // namespace
}  // namespace quorvex
