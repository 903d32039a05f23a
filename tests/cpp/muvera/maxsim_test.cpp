/*
 * Checks the MaxSim score: for each query token the best dot product over the document's tokens,
 * summed over the query. Small hand-computed cases fix the rules for empty input, negative
 * products and NaN. A larger random batch then requires the serial, parallel and one-by-one paths
 * to agree bit for bit, and the last test covers tokens of unequal length.
 */
#include "src/vector/muvera/maxsim.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "src/common/invariant.h"

namespace quorvex::muvera {
namespace {

using Tokens = std::vector<std::vector<float>>;

// Callers keep the token lists alive for as long as they use the views made from them.
std::vector<TokenView> views(const Tokens& tokens) { return {tokens.begin(), tokens.end()}; }

float score(const Tokens& query, const Tokens& document) {
  return maxsim(views(query), views(document));
}

TEST(MaxSim, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    Tokens query;
    Tokens document;
    float expected;
  };
  // In the fourth case the first query token has products 1, 3 and -2, the second 2, -1 and 5,
  // giving 3 + 5. The negative case shows that the running maximum cannot start at 0: the better
  // of -4 and -3 must win.
  const Case cases[] = {
      {"empty document", {{1, 2}}, {}, 0.0f},
      {"empty query", {}, {{1, 2}}, 0.0f},
      {"one document token: sum of products", {{1, 0}, {0, 1}, {2, 2}}, {{3, -1}}, 3.0f - 1.0f + 4.0f},
      {"best product per query token", {{1, 0}, {0, 1}}, {{1, 2}, {3, -1}, {-2, 5}}, 3.0f + 5.0f},
      {"negative maxima add up", {{1, 0}}, {{-4, 0}, {-3, 0}}, -3.0f},
      // A NaN product takes the running maximum's place and the next product
      // takes its place again, so a smaller later product wins.
      {"NaN in the middle", {{1, 0}}, {{5, 0}, {nan, 0}, {1, 0}}, 1.0f},
  };
  for (const Case& c : cases) {
    const float got = score(c.query, c.document);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(c.expected)) << c.name;
  }
  EXPECT_TRUE(std::isnan(score({{1, 0}}, {{5, 0}, {nan, 0}})));
}

TEST(MaxSim, ParallelBatchEqualsSerialBatchBitForBit) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  const std::size_t dim = 24;
  const auto random_tokens = [&](std::size_t count) {
    Tokens tokens(count, std::vector<float>(dim));
    for (auto& token : tokens) {
      for (float& v : token) v = normal(rng);
    }
    return tokens;
  };
  const Tokens query = random_tokens(9);
  std::vector<Tokens> storage;
  for (std::size_t i = 0; i < 700; ++i) storage.push_back(random_tokens(i % 13));
  // Document 5 has 5 tokens, so this element exists. Documents whose index is a multiple of 13
  // have none.
  storage[5][0][0] = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::vector<TokenView>> documents;
  for (const Tokens& doc : storage) documents.push_back(views(doc));

  const auto q = views(query);
  const std::vector<float> serial = maxsim_batch(q, documents);
  const std::vector<float> parallel = maxsim_batch_par(q, documents);
  ASSERT_EQ(serial.size(), documents.size());
  ASSERT_EQ(parallel.size(), documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // Comparing bits also tells 0.0 from -0.0 and lets equal NaN patterns match, which a float
    // comparison would not.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(serial[i]), std::bit_cast<std::uint32_t>(parallel[i])) << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(serial[i]),
              std::bit_cast<std::uint32_t>(maxsim(q, documents[i])))
        << i;
  }
  EXPECT_EQ(serial[0], 0.0f);
  EXPECT_TRUE(maxsim_batch_par(q, {}).empty());
}

TEST(MaxSim, TokenLengthMismatchIsAnInvariantViolation) {
  const Tokens query = {{1, 2, 3}};
  const Tokens bad = {{1, 2, 3}, {1, 2}};
  const std::vector<std::vector<TokenView>> documents = {views(bad)};
  // The first document token has the right length, so the check has to reach the second one. The
  // parallel path must deliver the exception to its caller too.
  EXPECT_THROW((void)maxsim(views(query), views(bad)), InvariantViolation);
  EXPECT_THROW((void)maxsim_batch_par(views(query), documents), InvariantViolation);
}

}  // namespace
}  // namespace quorvex::muvera
