/*
 * Checks that sorting layer hits through integer keys gives the same sequence as a direct
 * comparison of distance, then id. One test shuffles hits with awkward distances, sorts one copy
 * with the reference comparator and the other with `sort_hits_nearest_first`, and compares them
 * position by position. The other looks at the distance keys alone: they must rise strictly with
 * the distance and collapse NaNs of either sign to the largest 32-bit value.
 */
#include "src/vector/hnsw/hit_order.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "src/common/float_order.h"

namespace quorvex::hnsw {
namespace {

float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// The comparator the keys stand for.
bool reference_less(const LayerHit& a, const LayerHit& b) {
  const auto by_distance = total_cmp_nan_last(a.second, b.second);
  return by_distance != 0 ? by_distance < 0 : a.first < b.first;
}

// Hits drawn from the values where the order has its corners, shuffled and
// sorted both ways: the sequences must agree element for element, distance
// bits included.
TEST(HitOrder, KeysSortExactlyAsTheTotalOrderWithNanLast) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values = {
      -inf, -3.5f, -1.0f, -std::numeric_limits<float>::denorm_min(), -0.0f, 0.0f,
      std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(), 1.0f,
      1.0000001f, std::numeric_limits<float>::max(), inf,
      from_bits(0x7FC00000u),  // quiet NaN
      from_bits(0xFFC00000u),  // negative quiet NaN
      from_bits(0x7F800001u),  // signalling NaN payload
      from_bits(0x7FFFFFFFu),  // the largest NaN bit pattern
  };
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    std::vector<LayerHit> hits;
    std::uint32_t id = 0;
    for (int copy = 0; copy < 3; ++copy) {
      // 7919 shares no factor with 1000, so the 48 ids made here are all different. Equal
      // distances and NaNs therefore always have an id to decide between them, and the expected
      // order is unique even though std::sort is not stable.
      for (const float v : values) hits.emplace_back(id++ * 7919u % 1000u, v);
    }
    hits.emplace_back(0xFFFFFFFEu, 1.0f);
    hits.emplace_back(0u, inf);
    std::shuffle(hits.begin(), hits.end(), rng);
    std::vector<LayerHit> expected = hits;
    std::sort(expected.begin(), expected.end(), reference_less);
    std::vector<KeyedHit> scratch;
    sort_hits_nearest_first(hits, scratch);
    ASSERT_EQ(hits.size(), expected.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      ASSERT_EQ(hits[i].first, expected[i].first) << round << " " << i;
      // Compared as bits because a float comparison would call -0.0 and 0.0 equal and would fail
      // on each NaN, even an identical one.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(hits[i].second),
                std::bit_cast<std::uint32_t>(expected[i].second))
          << round << " " << i;
    }
  }
}

TEST(HitOrder, DistanceKeysFollowTheOrderAndPutEveryNanLast) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> increasing = {-inf, -2.0f, -0.0f, 0.0f, 2.0f, inf};
  for (std::size_t i = 1; i < increasing.size(); ++i) {
    EXPECT_LT(distance_order_key(increasing[i - 1]), distance_order_key(increasing[i])) << i;
  }
  for (const std::uint32_t nan_bits : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFFFFFFFu}) {
    EXPECT_EQ(distance_order_key(from_bits(nan_bits)), 0xFFFFFFFFu) << nan_bits;
  }
}

}  // namespace
}  // namespace quorvex::hnsw
