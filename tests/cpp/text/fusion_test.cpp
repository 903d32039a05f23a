#include "src/text/fusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::text {
namespace {

// Each single-precision step written out through doubles, so the oracle's
// roundings are its own (a double result of two floats, rounded once, is the
// correctly rounded float result).
float div_f(float a, float b) { return static_cast<float>(static_cast<double>(a) / b); }
float mul_f(float a, float b) { return static_cast<float>(static_cast<double>(a) * b); }
float add_f(float a, float b) { return static_cast<float>(static_cast<double>(a) + b); }
float sub_f(float a, float b) { return static_cast<float>(static_cast<double>(a) - b); }

struct Expected {
  float score = 0.0F;
  std::size_t first_seen = 0;
  std::optional<float> keyword;
  std::optional<float> semantic;
};

// The fused score of every id, computed independently: a plain ordered map,
// the weight chosen by hand, one reciprocal, product and sum per position.
std::map<std::string, Expected> oracle(const std::vector<VectorHit>& vector_results,
                                       const std::vector<TextHit>& text_results, std::uint64_t rrf_k, float alpha) {
  float a = alpha;
  if (a < 0.0F) a = 0.0F;
  if (a > 1.0F) a = 1.0F;
  const float w = sub_f(1.0F, a);
  std::map<std::string, Expected> out;
  std::size_t seen = 0;
  const auto add = [&](const std::string& id, std::size_t position, float weight) -> Expected& {
    auto [it, fresh] = out.try_emplace(id);
    if (fresh) it->second.first_seen = seen++;
    const auto divisor = static_cast<float>(rrf_k + 1 + position);
    it->second.score = add_f(it->second.score, mul_f(div_f(1.0F, divisor), weight));
    return it->second;
  };
  for (std::size_t i = 0; i < vector_results.size(); ++i) {
    add(vector_results[i].first, i, a).semantic = vector_results[i].second;
  }
  for (std::size_t j = 0; j < text_results.size(); ++j) {
    add(text_results[j].id, j, w).keyword = text_results[j].score;
  }
  return out;
}

// Vector-only, text-only and shared ids; "v1" twice in the vector list and
// "t0" at text positions 0 and 3, so duplicates earn both shares.
const std::vector<VectorHit> VECTOR_LIST = {
    {"both0", 0.10F}, {"v1", 0.20F}, {"both1", 0.25F}, {"v1", 0.30F}, {"v4", 0.40F}, {"both2", 0.45F}, {"v6", 0.5F}};
const std::vector<TextHit> TEXT_LIST = {
    {"t0", 9.0F}, {"both1", 8.0F}, {"t2", 7.5F}, {"t0", 7.0F}, {"both0", 6.0F}, {"t5", 5.0F}, {"both2", 4.0F}};

// Checks `ids_and_scores` against the oracle bit for bit, that every id is
// present once, and the order: descending, ties in first appearance.
template <class Hits, class IdOf, class ScoreOf>
void expect_matches_oracle(const Hits& hits, const std::map<std::string, Expected>& expected, IdOf id_of,
                           ScoreOf score_of) {
  ASSERT_EQ(hits.size(), expected.size());
  for (std::size_t p = 0; p < hits.size(); ++p) {
    const auto found = expected.find(id_of(hits[p]));
    ASSERT_NE(found, expected.end()) << id_of(hits[p]);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(score_of(hits[p])), std::bit_cast<std::uint32_t>(found->second.score))
        << id_of(hits[p]) << " " << score_of(hits[p]) << " vs " << found->second.score;
    if (p == 0) continue;
    const float before = score_of(hits[p - 1]);
    const float now = score_of(hits[p]);
    EXPECT_GE(before, now) << "at " << p;
    if (before == now) {
      EXPECT_LT(expected.at(id_of(hits[p - 1])).first_seen, found->second.first_seen) << "tie at " << p;
    }
  }
}

TEST(WeightedReciprocalRankFusion, EqualsAnIndependentSinglePrecisionComputation) {
  for (const float alpha : {0.0F, 0.3F, 0.5F, 1.0F, -0.3F, 1.7F}) {
    for (const std::uint64_t rrf_k : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{60}}) {
      SCOPED_TRACE(testing::Message() << "alpha " << alpha << " rrf_k " << rrf_k);
      const auto expected = oracle(VECTOR_LIST, TEXT_LIST, rrf_k, alpha);

      const auto fused = weighted_reciprocal_rank_fusion(VECTOR_LIST, TEXT_LIST, 100, rrf_k, alpha);
      expect_matches_oracle(
          fused, expected, [](const FusedHit& h) { return h.first; }, [](const FusedHit& h) { return h.second; });

      const auto rich = weighted_reciprocal_rank_fusion_with_subscores(VECTOR_LIST, TEXT_LIST, 100, rrf_k, alpha);
      expect_matches_oracle(
          rich, expected, [](const HybridResult& h) { return h.id; }, [](const HybridResult& h) { return h.score; });
      ASSERT_EQ(rich.size(), fused.size());
      for (std::size_t p = 0; p < rich.size(); ++p) {
        EXPECT_EQ(rich[p].id, fused[p].first);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(rich[p].score), std::bit_cast<std::uint32_t>(fused[p].second));
        // Sub-scores come from the last occurrence, and only from the list the id is in.
        EXPECT_EQ(rich[p].keyword_score, expected.at(rich[p].id).keyword) << rich[p].id;
        EXPECT_EQ(rich[p].semantic_score, expected.at(rich[p].id).semantic) << rich[p].id;
      }
    }
  }
}

TEST(WeightedReciprocalRankFusion, WorkedValuesAndDuplicates) {
  const std::vector<VectorHit> vec = {{"a", 0.1F}, {"b", 0.2F}};
  const std::vector<TextHit> txt = {{"a", 3.0F}, {"c", 2.0F}, {"d", 1.5F}, {"c", 1.0F}};
  const auto fused = weighted_reciprocal_rank_fusion(vec, txt, 10, 60, 0.5F);
  std::map<std::string, float> got;
  for (const auto& [id, score] : fused) got[id] = score;
  // First in both lists: 0.5/61 + 0.5/61, exactly 1/61 in single precision.
  EXPECT_EQ(got.at("a"), 1.0F / 61.0F);
  EXPECT_EQ(got.at("b"), (1.0F / 62.0F) * 0.5F);
  // Positions 1 and 3 of the text list.
  EXPECT_EQ(got.at("c"), (1.0F / 62.0F) * 0.5F + (1.0F / 64.0F) * 0.5F);
  // rrf_k 0: the first position is worth its whole weight.
  EXPECT_EQ(weighted_reciprocal_rank_fusion({{"a", 0.1F}}, {}, 10, 0, 1.0F).at(0).second, 1.0F);
}

TEST(WeightedReciprocalRankFusion, AWeightOfOnePutsTheOtherListsIdsLastAtZero) {
  struct Case {
    float alpha;
    std::vector<std::string> zero_ids;  // the ids of the unweighted list only
  };
  for (const Case& c : {Case{1.0F, {"t0", "t2", "t5"}}, Case{1.7F, {"t0", "t2", "t5"}},
                        Case{0.0F, {"v1", "v4", "v6"}}, Case{-0.3F, {"v1", "v4", "v6"}}}) {
    SCOPED_TRACE(c.alpha);
    const auto fused = weighted_reciprocal_rank_fusion(VECTOR_LIST, TEXT_LIST, 100, 60, c.alpha);
    ASSERT_EQ(fused.size(), 9U);
    const std::size_t tail = fused.size() - c.zero_ids.size();
    for (std::size_t p = 0; p < fused.size(); ++p) {
      if (p < tail) {
        EXPECT_GT(fused[p].second, 0.0F) << fused[p].first;
      } else {
        EXPECT_EQ(fused[p].first, c.zero_ids[p - tail]);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(fused[p].second), 0U);
      }
    }
  }
}

TEST(WeightedReciprocalRankFusion, LimitCutsTheRankingAndEmptyInputsGiveNothing) {
  const auto all = weighted_reciprocal_rank_fusion(VECTOR_LIST, TEXT_LIST, 1000, 60, 0.5F);
  ASSERT_EQ(all.size(), 9U);
  for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{9},
                                    std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(limit);
    const auto cut = weighted_reciprocal_rank_fusion(VECTOR_LIST, TEXT_LIST, limit, 60, 0.5F);
    const auto rich = weighted_reciprocal_rank_fusion_with_subscores(VECTOR_LIST, TEXT_LIST, limit, 60, 0.5F);
    ASSERT_EQ(cut.size(), std::min<std::uint64_t>(limit, 9));
    ASSERT_EQ(rich.size(), cut.size());
    for (std::size_t p = 0; p < cut.size(); ++p) {
      EXPECT_EQ(cut[p], all[p]);
      EXPECT_EQ(rich[p].id, all[p].first);
    }
  }
  EXPECT_TRUE(weighted_reciprocal_rank_fusion({}, {}, 10, 60, 0.5F).empty());
  EXPECT_TRUE(weighted_reciprocal_rank_fusion_with_subscores({}, {}, 10, 60, 0.5F).empty());
}

TEST(WeightedReciprocalRankFusion, AHugeRankConstantSaturatesInsteadOfWrapping) {
  // rrf_k + 1 + i wrapped would make the divisor 0 (an infinite share) at
  // the first position and tiny ones after it: an inverted ranking.
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t rrf_k : {MAX, MAX - 1, MAX - 3}) {
    SCOPED_TRACE(rrf_k);
    const auto fused = weighted_reciprocal_rank_fusion({{"a", 0.0F}, {"b", 0.0F}, {"c", 0.0F}, {"d", 0.0F}}, {}, 10,
                                                       rrf_k, 1.0F);
    ASSERT_EQ(fused.size(), 4U);
    const float smallest_share = 1.0F / static_cast<float>(MAX);
    for (std::size_t p = 0; p < fused.size(); ++p) {
      EXPECT_EQ(fused[p].first, std::string(1, static_cast<char>('a' + p)));
      EXPECT_TRUE(std::isfinite(fused[p].second));
      EXPECT_EQ(fused[p].second, smallest_share);
    }
  }
  // Sane values are unchanged: the largest divisor without saturation.
  const auto edge = weighted_reciprocal_rank_fusion({{"a", 0.0F}}, {}, 10, MAX - 1, 1.0F);
  EXPECT_EQ(edge.at(0).second, 1.0F / static_cast<float>(MAX));
}

TEST(WeightedReciprocalRankFusion, ANanWeightGivesNanScoresWithoutFailing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto fused = weighted_reciprocal_rank_fusion(VECTOR_LIST, TEXT_LIST, 100, 60, nan);
  ASSERT_EQ(fused.size(), 9U);
  for (const auto& hit : fused) EXPECT_TRUE(std::isnan(hit.second)) << hit.first;
}

}  // namespace
}  // namespace quorvex::text
