#include "src/vector/muvera/pooling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace quorvex::muvera {
namespace {

TEST(Pooling, TargetCount) {
  struct Case {
    std::size_t n;
    std::optional<std::uint8_t> factor;
    std::optional<std::size_t> k;
  };
  const Case cases[] = {
      {5, std::nullopt, std::nullopt}, {5, 0, std::nullopt}, {5, 1, std::nullopt},
      {1, 4, std::nullopt},            {2, 2, 1},            {5, 2, 3},
      {7, 2, 4},                       {3, 255, 1},          {300, 255, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pooling_target(c.n, c.factor), c.k) << c.n << " / " << int(c.factor.value_or(0));
  }
}

TEST(Pooling, UnchangedWithoutAnEffectiveFactor) {
  const TokenList tokens = {{1, 2}, {3, 4}, {5, 6}};
  EXPECT_EQ(pool_tokens(tokens, std::nullopt), tokens);
  EXPECT_EQ(pool_tokens(tokens, 1), tokens);
  EXPECT_EQ(pool_tokens(TokenList{{9, 9}}, 8), (TokenList{{9, 9}}));
}

TEST(Pooling, FarthestFirstStartTakesTheLastOfEqualCandidates) {
  // Norms 1, 4, 4: the last token of largest norm starts.
  const TokenList tokens = {{1, 0}, {0, 2}, {2, 0}};
  const TokenList two = kmeans_farthest_first_init(tokens, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (std::vector<float>{2, 0}));
  // Distances to (2,0): 1, 8, 0.
  EXPECT_EQ(two[1], (std::vector<float>{0, 2}));
  const TokenList three = kmeans_farthest_first_init(tokens, 3);
  EXPECT_EQ(three[2], (std::vector<float>{1, 0}));
}

TEST(Pooling, TwoWellSeparatedGroupsPoolToTheirMeans) {
  // Five tokens, factor 2: k = 3; the groups around (10, 0) and (0, 10)
  // plus one far token form the three clusters.
  const TokenList tokens = {{10, 0}, {0, 10}, {12, 0}, {0, 12}, {-50, -50}};
  const std::vector<std::size_t> labels = kmeans_clustering(tokens, 3);
  EXPECT_EQ(labels[0], labels[2]);
  EXPECT_EQ(labels[1], labels[3]);
  EXPECT_NE(labels[0], labels[1]);
  EXPECT_NE(labels[4], labels[0]);
  EXPECT_NE(labels[4], labels[1]);

  const TokenList pooled = pool_tokens(tokens, 2);
  ASSERT_EQ(pooled.size(), 3u);
  // The far token has the largest norm and starts as centroid 0, so its
  // cluster is pooled first; each pooled token is its cluster's mean.
  std::vector<std::vector<float>> expected = {{-50, -50}, {11, 0}, {0, 11}};
  for (const auto& mean : expected) {
    EXPECT_NE(std::find(pooled.begin(), pooled.end(), mean), pooled.end());
  }
  EXPECT_EQ(pooled[0], (std::vector<float>{-50, -50}));
}

TEST(Pooling, EmptyClustersAreDroppedAndLabelsRenumbered) {
  // Identical tokens: every centroid is a copy of the same token, all
  // tokens join centroid 0, and only one pooled token remains.
  const TokenList tokens = {{1, 1}, {1, 1}, {1, 1}, {1, 1}};
  EXPECT_EQ(pool_tokens_kmeans(tokens, 2), (TokenList{{1, 1}}));
  EXPECT_EQ(mean_pool_clusters(TokenList{{1, 2}, {3, 4}, {5, 7}}, {1, 0, 1}),
            (TokenList{{3, 4}, {3, 4.5f}}));
}

TEST(Pooling, RandomDocumentsStayWithinTheTargetAndAreDeterministic) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  for (std::size_t n : {2, 3, 17, 64}) {
    TokenList tokens(n, std::vector<float>(8));
    for (auto& t : tokens) {
      for (float& v : t) v = normal(rng);
    }
    for (std::uint8_t factor : {2, 3, 4}) {
      const TokenList pooled = pool_tokens(tokens, factor);
      EXPECT_LE(pooled.size(), (n + factor - 1) / factor);
      EXPECT_GE(pooled.size(), 1u);
      for (const auto& t : pooled) EXPECT_EQ(t.size(), 8u);
      EXPECT_EQ(pool_tokens(tokens, factor), pooled);
    }
  }
}

}  // namespace
}  // namespace quorvex::muvera
