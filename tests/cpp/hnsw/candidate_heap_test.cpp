#include "src/vector/hnsw/candidate_heap.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace quorvex::hnsw {
namespace {

constexpr float INF = std::numeric_limits<float>::infinity();

// Values at every boundary of the candidate order: both zeros, both
// infinities, the smallest and largest magnitudes, NaNs of either sign and
// other payloads.
std::vector<float> boundary_values() {
  return {0.0f,
          -0.0f,
          std::numeric_limits<float>::denorm_min(),
          -std::numeric_limits<float>::denorm_min(),
          std::numeric_limits<float>::min(),
          -std::numeric_limits<float>::min(),
          1.0f,
          -1.0f,
          1.5f,
          -1.5f,
          std::numeric_limits<float>::max(),
          -std::numeric_limits<float>::max(),
          INF,
          -INF,
          std::numeric_limits<float>::quiet_NaN(),
          -std::numeric_limits<float>::quiet_NaN(),
          std::bit_cast<float>(0x7F80'0001u),
          std::bit_cast<float>(0xFFFF'FFFFu)};
}

TEST(CandidateRank, DistanceKeyOrdersAsTheCandidateOrder) {
  const std::vector<float> values = boundary_values();
  for (const float a : values) {
    for (const float b : values) {
      const std::uint32_t ka = candidate_distance_key(a);
      const std::uint32_t kb = candidate_distance_key(b);
      EXPECT_EQ(ka < kb, candidate_distance_less(a, b)) << a << " vs " << b;
      EXPECT_EQ(ka == kb, candidate_distance_cmp(a, b) == 0) << a << " vs " << b;
    }
  }
}

TEST(CandidateRank, RankOrdersAsCandidateLessAndKeepsTheDistanceBits) {
  const std::vector<float> values = boundary_values();
  for (const float a : values) {
    for (const float b : values) {
      for (const std::uint32_t id_a : {0u, 7u, UINT32_MAX}) {
        for (const std::uint32_t id_b : {0u, 7u, UINT32_MAX}) {
          const Candidate ca{a, id_a};
          const Candidate cb{b, id_b};
          EXPECT_EQ(candidate_rank(ca) < candidate_rank(cb), CandidateLess{}(ca, cb))
              << a << "/" << id_a << " vs " << b << "/" << id_b;
        }
      }
    }
    const Candidate back = RankedCandidate::of({a, 42}).candidate();
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back.distance), std::bit_cast<std::uint32_t>(a));
    EXPECT_EQ(back.node_id, 42u);
  }
}

// A candidate's exact bits, so that NaN distances compare equal to themselves.
std::uint64_t bits_of(Candidate c) {
  return (std::uint64_t{std::bit_cast<std::uint32_t>(c.distance)} << 32) | c.node_id;
}

// Random pushes, pops and top replacements on one heap kind, every top
// checked against a sorted model, then a full drain. Few distinct distances,
// so ties (broken by id), both zeros and NaNs occur often.
template <bool NEAREST_ON_TOP>
void check_against_model(unsigned seed) {
  const std::vector<float> distances = {0.0f, -0.0f, 1.0f, 2.0f, -3.0f, INF,
                                        std::numeric_limits<float>::quiet_NaN()};
  std::mt19937 rng(seed);
  std::uint32_t next_id = 0;
  const auto random_candidate = [&] {
    // Ids scattered over the whole range, not in push order.
    return Candidate{distances[rng() % distances.size()], next_id++ * 2654435761u};
  };
  CandidateHeap<NEAREST_ON_TOP> heap;
  std::vector<Candidate> model;
  const auto model_top = [&]() -> Candidate& {
    std::sort(model.begin(), model.end(), CandidateLess{});
    return NEAREST_ON_TOP ? model.front() : model.back();
  };
  for (int step = 0; step < 3000; ++step) {
    const unsigned action = rng() % 3;
    if (model.empty() || action == 0) {
      const Candidate c = random_candidate();
      heap.push(RankedCandidate::of(c));
      model.push_back(c);
      continue;
    }
    Candidate& top = model_top();
    ASSERT_EQ(bits_of(heap.top().candidate()), bits_of(top)) << "step " << step;
    if (action == 1) {
      heap.pop();
      model.erase(NEAREST_ON_TOP ? model.begin() : model.end() - 1);
    } else {
      const Candidate c = random_candidate();
      heap.replace_top(RankedCandidate::of(c));
      top = c;
    }
    ASSERT_EQ(heap.size(), model.size());
  }
  while (!model.empty()) {
    ASSERT_EQ(bits_of(heap.top().candidate()), bits_of(model_top()));
    heap.pop();
    model.erase(NEAREST_ON_TOP ? model.begin() : model.end() - 1);
  }
  EXPECT_TRUE(heap.empty());
}

TEST(CandidateHeap, NearestOnTopFollowsTheCandidateOrder) {
  for (const unsigned seed : {1u, 2u, 3u}) check_against_model<true>(seed);
}

TEST(CandidateHeap, WorstOnTopFollowsTheCandidateOrder) {
  for (const unsigned seed : {1u, 2u, 3u}) check_against_model<false>(seed);
}

}  // namespace
}  // namespace quorvex::hnsw
