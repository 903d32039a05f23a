/*
 * Builds random hyperplanes and an optional random projection from a seed, then uses them to sort
 * token vectors into partitions and add them up into one flat vector. `create` checks the sizes
 * before it allocates or draws anything, so a finished encoder's dimensions are within the limits.
 * `encode` projects the tokens first, then fills one block per repetition, each block holding one
 * slice of projected length per partition. Construction and encoding share the row-major layout of
 * the two matrices, and `encode` indexes them directly instead of through the checked accessors.
 */
#include "src/vector/muvera/encoder.h"

#include <algorithm>
#include <cmath>

#include "src/common/invariant.h"
#include "src/distance/ops.h"
#include "src/vector/muvera/chacha_rng.h"
#include "src/vector/muvera/ziggurat.h"

namespace quorvex::muvera {

namespace {

// The projection's generator is seeded apart from the repetitions' seeds
// (seed + r), so adding repetitions never reuses the projection's draws.
constexpr std::uint64_t PROJECTION_SEED_OFFSET = 1'000'000;

}  // namespace

std::uint64_t MultiVectorConfig::partitions() const {
  // Shifting a 64-bit value by 64 or more is undefined, so those widths must leave before the
  // shift.
  if (partition_bits >= 64) return 0;
  return std::uint64_t{1} << partition_bits;
}

std::optional<std::uint64_t> MultiVectorConfig::encoded_dimension(
    std::uint64_t projected_dim) const {
  if (partition_bits >= 64) return std::nullopt;
  std::uint64_t per_token = 0;
  std::uint64_t total = 0;
  // Both products are checked, since a wrapped result could look small enough to pass the limit in
  // `create`. The default settings give 8 x 16 = 128, then 128 x 16 = 2048.
  if (__builtin_mul_overflow(std::uint64_t{repetitions}, partitions(), &per_token) ||
      __builtin_mul_overflow(per_token, projected_dim, &total)) {
    return std::nullopt;
  }
  return total;
}

MuveraResult<MuveraEncoder> MuveraEncoder::create(std::size_t token_dim,
                                                 const MultiVectorConfig& config) {
  if (config.d_proj && *config.d_proj > token_dim) {
    return make_error(
        MuveraError::format("d_proj ({}) cannot exceed token_dim ({})", *config.d_proj, token_dim));
  }
  const std::uint64_t proj_dim = config.d_proj ? std::uint64_t{*config.d_proj} : token_dim;
  const std::optional<std::uint64_t> fde_dim = config.encoded_dimension(proj_dim);
  if (!fde_dim) {
    // Not representable in 64 bits: show the factors instead of a wrapped value.
    return make_error(MuveraError::format("Encoded dimension {} x 2^{} x {} exceeds maximum 1048576",
                                         config.repetitions, config.partition_bits, proj_dim));
  }
  if (*fde_dim > MAX_ENCODED_DIMENSION) {
    return make_error(MuveraError::format("Encoded dimension {} exceeds maximum 1048576", *fde_dim));
  }
  // The encoding limit does not cover this case: with a projection the encoded length is
  // independent of token_dim, while the matrix still needs d_proj x token_dim values.
  if (token_dim > MAX_TOKEN_DIMENSION) {
    return make_error(MuveraError::format("Token dimension {} exceeds maximum 1048576", token_dim));
  }

  MuveraEncoder encoder;
  encoder.config_ = config;
  encoder.token_dim_ = token_dim;
  encoder.proj_dim_ = static_cast<std::size_t>(proj_dim);
  encoder.fde_dim_ = static_cast<std::size_t>(*fde_dim);

  if (config.d_proj) {
    encoder.projected_ = true;
    const std::size_t rows = *config.d_proj;
    ChaChaRng rng(config.seed + PROJECTION_SEED_OFFSET);
    // Each entry is a normal draw divided by the square root of the row count, which keeps the
    // expected squared length of a projected token equal to the original's. With 16 rows the scale
    // is 0.25.
    const float scale = 1.0f / std::sqrt(static_cast<float>(rows));
    encoder.projection_.resize(rows * token_dim);
    // Values are drawn row by row from one generator; another fill order would give a different
    // matrix for the same seed.
    for (float& value : encoder.projection_) value = standard_normal(rng) * scale;
  }

  // With an empty encoding nothing would read the hyperplanes; skipping them
  // also keeps a zero-length setting from drawing 2^partition_bits of nothing.
  if (encoder.fde_dim_ != 0) {
    const std::size_t per_repetition = std::size_t{config.partition_bits} * encoder.proj_dim_;
    encoder.hyperplanes_.resize(std::size_t{config.repetitions} * per_repetition);
    for (std::size_t r = 0; r < config.repetitions; ++r) {
      // A fresh generator per repetition makes the planes of repetition r independent of how many
      // repetitions are configured.
      ChaChaRng rng(config.seed + r);
      float* out = encoder.hyperplanes_.data() + r * per_repetition;
      for (std::size_t i = 0; i < per_repetition; ++i) out[i] = standard_normal(rng);
    }
  }
  return encoder;
}

std::span<const float> MuveraEncoder::hyperplane(std::size_t r, std::size_t j) const {
  // The fde_dim_ test is needed because `create` leaves hyperplanes_ empty when the encoding has
  // no values, even if r and j are within the configured counts.
  check_invariant(r < config_.repetitions && j < config_.partition_bits && fde_dim_ != 0,
                  "MuveraEncoder: hyperplane index out of range");
  return std::span<const float>(hyperplanes_)
      .subspan((r * config_.partition_bits + j) * proj_dim_, proj_dim_);
}

std::span<const float> MuveraEncoder::projection_row(std::size_t i) const {
  check_invariant(projected_ && i < proj_dim_, "MuveraEncoder: projection row out of range");
  return std::span<const float>(projection_).subspan(i * token_dim_, token_dim_);
}

std::vector<float> MuveraEncoder::encode(std::span<const TokenView> tokens, AggMode mode) const {
  std::vector<float> result(fde_dim_, 0.0f);
  // Leaving here for an empty encoding also avoids allocating 2^partition_bits counters below, a
  // number the dimension limit does not bound when another factor is zero.
  if (tokens.empty() || fde_dim_ == 0) return result;
  for (const TokenView& token : tokens) {
    check_invariant(token.size() == token_dim_, "MuveraEncoder: token of the wrong dimension");
  }

  // Projected once per token rather than once per repetition: the values
  // are the same, the work is not.
  std::vector<float> projected;
  if (projected_) {
    projected.resize(tokens.size() * proj_dim_);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      for (std::size_t i = 0; i < proj_dim_; ++i) {
        const std::span<const float> row(projection_.data() + i * token_dim_, token_dim_);
        projected[t * proj_dim_ + i] = distance::dot_product(row, tokens[t]);
      }
    }
  }
  const auto point = [&](std::size_t t) -> std::span<const float> {
    if (projected_) return std::span<const float>(projected).subspan(t * proj_dim_, proj_dim_);
    return tokens[t];
  };

  const std::size_t bits = config_.partition_bits;
  const std::size_t partitions = std::size_t{1} << bits;
  const std::size_t block_len = partitions * proj_dim_;
  std::vector<std::uint64_t> counts(partitions);

  for (std::size_t r = 0; r < config_.repetitions; ++r) {
    float* block = result.data() + r * block_len;
    const float* planes = hyperplanes_.data() + r * bits * proj_dim_;
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      const std::span<const float> p = point(t);
      // The first hyperplane supplies the highest bit. With partition_bits 0 the loop does not
      // run, and every token lands in partition 0.
      std::uint64_t code = 0;
      for (std::size_t j = 0; j < bits; ++j) {
        // A NaN product fails the comparison and counts as 0, like an exact 0.
        const std::span<const float> plane(planes + j * proj_dim_, proj_dim_);
        const bool above = distance::dot_product(plane, p) > 0.0f;
        code = 2 * code + (above ? 1 : 0);
      }
      // Binary to Gray code, a one-to-one mapping, so distinct sign patterns keep distinct
      // partitions. Signs above, above, not above give code 110 = 6, and 6 ^ 3 = 5 selects
      // partition 5.
      const std::uint64_t g = code ^ (code >> 1);
      float* partition = block + g * proj_dim_;
      for (std::size_t i = 0; i < proj_dim_; ++i) partition[i] += p[i];
      ++counts[g];
    }
    if (mode == AggMode::Average) {
      for (std::size_t g = 0; g < partitions; ++g) {
        // An empty partition stays all zeros; dividing by its count would turn it into NaN.
        if (counts[g] == 0) continue;
        const float inverse = 1.0f / static_cast<float>(counts[g]);
        float* partition = block + g * proj_dim_;
        for (std::size_t i = 0; i < proj_dim_; ++i) partition[i] *= inverse;
      }
    }
  }
  return result;
}

std::vector<float> MuveraEncoder::encode(const std::vector<std::vector<float>>& tokens,
                                         AggMode mode) const {
  // The views are needed only until the call below returns, as the result holds its own values.
  std::vector<TokenView> views(tokens.begin(), tokens.end());
  return encode(std::span<const TokenView>(views), mode);
}

}  // namespace quorvex::muvera
