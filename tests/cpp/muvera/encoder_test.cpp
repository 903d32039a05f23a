/*
 * Checks how a list of token vectors becomes one fixed-length encoding, and that the random planes
 * behind it can be rebuilt from the seed. config_of and make supply the encoders; the tests then
 * read an encoding as repetitions, each split into partitions, each holding one vector of
 * components. single_partitions walks that layout to find where a token landed. Floats are
 * compared exactly, so a change in draw order or seeding shows up as a failure.
 */
#include "src/vector/muvera/encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "src/distance/ops.h"
#include "src/vector/muvera/chacha_rng.h"
#include "src/vector/muvera/ziggurat.h"

namespace quorvex::muvera {
namespace {

using Tokens = std::vector<std::vector<float>>;

MultiVectorConfig config_of(std::uint8_t repetitions, std::uint8_t bits,
                            std::optional<std::uint8_t> d_proj, std::uint64_t seed) {
  MultiVectorConfig config;
  config.repetitions = repetitions;
  config.partition_bits = bits;
  config.d_proj = d_proj;
  config.seed = seed;
  return config;
}

MuveraEncoder make(std::size_t token_dim, const MultiVectorConfig& config) {
  auto encoder = MuveraEncoder::create(token_dim, config);
  // ASSERT_ macros need a void function, so a refusal is only reported here; callers must pass
  // settings that create accepts.
  EXPECT_TRUE(encoder.has_value()) << encoder.error().message();
  return *encoder;
}

TEST(MuveraEncoder, WorkedExample) {
  const MuveraEncoder encoder = make(4, config_of(2, 2, std::nullopt, 42));
  ASSERT_EQ(encoder.fde_dimension(), 32u);
  const Tokens tokens = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 2}};

  std::vector<float> document(32, 0.0f);
  // The index is (repetition * 4 + partition) * 4 + component. Index 7 is repetition 0, partition
  // 1, component 3: the third token alone. Indexes 12 and 13 lie in partition 3, shared by the
  // first two tokens, so each 1 averages to 0.5. Repetition 1 starts at 16, and there each token
  // has a partition to itself and keeps its full value.
  document[7] = 2.0f;
  document[12] = 0.5f;
  document[13] = 0.5f;
  document[19] = 2.0f;
  document[21] = 1.0f;
  document[28] = 1.0f;
  EXPECT_EQ(encoder.encode(tokens, AggMode::Average), document);

  std::vector<float> query = document;
  // Only the partition holding two tokens depends on the mode; the sum of a single token equals
  // its average.
  query[12] = 1.0f;
  query[13] = 1.0f;
  EXPECT_EQ(encoder.encode(tokens, AggMode::Sum), query);
}

TEST(MuveraEncoder, DefaultSettingsGiveTwoThousandFortyEightValues) {
  EXPECT_EQ(make(128, MultiVectorConfig{}).fde_dimension(), 2048u);
}

TEST(MuveraEncoder, ConstructionRefusals) {
  struct Case {
    std::size_t token_dim;
    MultiVectorConfig config;
    const char* error;  // nullptr: accepted
  };
  // The cap is inclusive: 65536 x 2^4 = 1048576 is accepted. Zero repetitions would make the
  // product 0, yet a shift of 255 is still refused. The last case would encode to only 1 x 2 x 1 =
  // 2 values and fails on its token length alone.
  const Case cases[] = {
      {16, config_of(8, 4, 16, 42), nullptr},
      {16, config_of(8, 4, 17, 42), "d_proj (17) cannot exceed token_dim (16)"},
      {0, config_of(1, 1, 1, 42), "d_proj (1) cannot exceed token_dim (0)"},
      // Exactly at the cap, and one value over it.
      {65536, config_of(1, 4, std::nullopt, 1), nullptr},
      {1048577, config_of(1, 0, std::nullopt, 1), "Encoded dimension 1048577 exceeds maximum 1048576"},
      {128, config_of(255, 20, std::nullopt, 1),
       "Encoded dimension 34225520640 exceeds maximum 1048576"},
      // A shift by 64 or more, and a product past 64 bits, show their factors.
      {4, config_of(1, 64, std::nullopt, 1), "Encoded dimension 1 x 2^64 x 4 exceeds maximum 1048576"},
      {4, config_of(0, 255, std::nullopt, 1), "Encoded dimension 0 x 2^255 x 4 exceeds maximum 1048576"},
      {1u << 20, config_of(255, 63, std::nullopt, 1),
       "Encoded dimension 255 x 2^63 x 1048576 exceeds maximum 1048576"},
      // The projection matrix grows with the token length even when the
      // encoding stays small.
      {1048577, config_of(1, 1, 1, 1), "Token dimension 1048577 exceeds maximum 1048576"},
  };
  for (const Case& c : cases) {
    auto encoder = MuveraEncoder::create(c.token_dim, c.config);
    if (c.error == nullptr) {
      EXPECT_TRUE(encoder.has_value()) << c.token_dim;
    } else {
      ASSERT_FALSE(encoder.has_value()) << c.error;
      EXPECT_EQ(encoder.error().message(), c.error);
    }
  }
}

TEST(MuveraEncoder, DrawsProjectionFirstThenEachRepetitionFromItsOwnSeed) {
  const MuveraEncoder encoder = make(6, config_of(3, 2, 4, 7));
  ASSERT_TRUE(encoder.has_projection());
  ASSERT_EQ(encoder.fde_dimension(), 3u * 4u * 4u);

  // The projection has its own generator at seed + 1000000, apart from the repetition seeds 7, 8
  // and 9. Values are drawn row by row and scaled by 1 / sqrt(4) = 0.5, so the rows must be read
  // in order.
  ChaChaRng projection_rng(7 + 1'000'000);
  const float scale = 1.0f / std::sqrt(4.0f);
  for (std::size_t row = 0; row < 4; ++row) {
    for (float value : encoder.projection_row(row)) {
      EXPECT_EQ(value, standard_normal(projection_rng) * scale);
    }
  }
  for (std::size_t r = 0; r < 3; ++r) {
    // One generator serves both hyperplanes of a repetition: plane 1 continues where plane 0
    // stopped, so reseeding belongs in the outer loop only.
    ChaChaRng rng(7 + r);
    for (std::size_t j = 0; j < 2; ++j) {
      for (float value : encoder.hyperplane(r, j)) EXPECT_EQ(value, standard_normal(rng));
    }
  }

  // Repetition r under seed s + 1 is repetition r + 1 under seed s.
  const MuveraEncoder shifted = make(6, config_of(3, 2, 4, 8));
  for (std::size_t j = 0; j < 2; ++j) {
    const auto a = encoder.hyperplane(1, j);
    const auto b = shifted.hyperplane(0, j);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
  }
  // Seeds wrap instead of overflowing.
  const MuveraEncoder wrapped = make(6, config_of(2, 2, 4, std::numeric_limits<std::uint64_t>::max()));
  // Repetition 1 is seeded with 2^64 - 1 + 1, which is 0 in unsigned 64-bit arithmetic.
  ChaChaRng zero(0);
  EXPECT_EQ(wrapped.hyperplane(1, 0)[0], standard_normal(zero));

  EXPECT_EQ(make(6, config_of(3, 2, 4, 7)), encoder);
}

// Every repetition block of a one-token encoding holds the (projected) token
// in exactly one partition; returns the partition per repetition.
std::vector<std::size_t> single_partitions(const MuveraEncoder& encoder,
                                           const std::vector<float>& encoding,
                                           const std::vector<float>& expected) {
  const std::size_t d = encoder.projected_dimension();
  const std::size_t partitions = encoder.config().partitions();
  std::vector<std::size_t> found;
  for (std::size_t r = 0; r < encoder.config().repetitions; ++r) {
    std::optional<std::size_t> hit;
    for (std::size_t g = 0; g < partitions; ++g) {
      // With 8 partitions and d = 5, repetition 1, partition 2 covers indexes 50 to 54.
      const std::vector<float> part(encoding.begin() + (r * partitions + g) * d,
                                    encoding.begin() + (r * partitions + g + 1) * d);
      // An all-zero part counts as unused, so the expected vector needs a nonzero component to be
      // found at all.
      if (part == std::vector<float>(d, 0.0f)) continue;
      EXPECT_FALSE(hit.has_value()) << "repetition " << r << " uses two partitions";
      EXPECT_EQ(part, expected);
      hit = g;
    }
    EXPECT_TRUE(hit.has_value()) << "repetition " << r;
    found.push_back(hit.value_or(0));
  }
  return found;
}

TEST(MuveraEncoder, AggregationOfEmptySingleAndRepeatedTokens) {
  for (const std::optional<std::uint8_t> d_proj : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{3}}) {
    const MuveraEncoder encoder = make(5, config_of(4, 3, d_proj, 11));
    const std::size_t fde = encoder.fde_dimension();
    for (AggMode mode : {AggMode::Sum, AggMode::Average}) {
      EXPECT_EQ(encoder.encode(Tokens{}, mode), std::vector<float>(fde, 0.0f));
    }

    const std::vector<float> token = {0.5f, -1.25f, 2.0f, 0.75f, -0.5f};
    std::vector<float> point = token;
    if (d_proj) {
      point.clear();
      for (std::size_t i = 0; i < *d_proj; ++i) {
        // With a projection, the encoding holds the token's product with each row: 3 values
        // instead of 5.
        point.push_back(distance::dot_product(encoder.projection_row(i), token));
      }
    }
    // Doubling and halving these floats is exact, so two equal tokens need no tolerance: their sum
    // is 2v and their average is v again.
    std::vector<float> doubled = point;
    for (float& v : doubled) v *= 2.0f;

    const auto sum_one = single_partitions(encoder, encoder.encode(Tokens{token}, AggMode::Sum), point);
    const auto avg_one = single_partitions(encoder, encoder.encode(Tokens{token}, AggMode::Average), point);
    EXPECT_EQ(sum_one, avg_one);
    EXPECT_EQ(single_partitions(encoder, encoder.encode(Tokens{token, token}, AggMode::Sum), doubled),
              sum_one);
    EXPECT_EQ(single_partitions(encoder, encoder.encode(Tokens{token, token}, AggMode::Average), point),
              sum_one);
  }
}

TEST(MuveraEncoder, ZeroAndNaNProductsCountAsBitZero) {
  const MuveraEncoder encoder = make(3, config_of(3, 3, std::nullopt, 5));
  // A zero token has a product of exactly 0 with every hyperplane: partition 0.
  const auto zero = encoder.encode(Tokens{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}}, AggMode::Average);
  EXPECT_EQ(zero, std::vector<float>(encoder.fde_dimension(), 0.0f));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A NaN component makes the product with each hyperplane NaN, so no bit is set and the token
  // goes to partition 0. A block has 8 x 3 = 24 values: the NaN sits at r * 24, and offsets 3 to
  // 23 belong to the other partitions.
  const auto encoding = encoder.encode(Tokens{{nan, 1.0f, 1.0f}}, AggMode::Sum);
  const std::size_t block = encoder.config().partitions() * 3;
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_TRUE(std::isnan(encoding[r * block])) << r;
    EXPECT_EQ(encoding[r * block + 1], 1.0f);
    for (std::size_t i = 3; i < block; ++i) EXPECT_EQ(encoding[r * block + i], 0.0f);
  }
}

}  // namespace
}  // namespace quorvex::muvera
