// `MuveraEncoder`: turns a set of token vectors into one fixed-dimensional
// encoding whose inner product with another set's encoding approximates the
// two sets' MaxSim score.
//
// Each of `repetitions` blocks partitions the (optionally projected) tokens
// by the signs of `partition_bits` random hyperplanes, read as a Gray code,
// and sums (queries) or averages (documents) the tokens of each partition.
// The encoder is fully determined by `token_dim` and its config: the
// projection and hyperplanes come from the in-house generator (chacha_rng.h,
// ziggurat.h), and stored document encodings stay comparable with new query
// encodings only because a reopened store rebuilds exactly the same values.
// Layout of an encoding: docs/format/multi_vector.md.
//
// Immutable once built; `encode` only reads it and may run on any number of
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/vector/muvera/error.h"
#include "src/vector/muvera/token_view.h"

namespace quorvex::muvera {

// The largest encoding a store accepts (the record store's dimension cap).
inline constexpr std::uint64_t MAX_ENCODED_DIMENSION = 1048576;
// The longest token vector accepted; it bounds the projection matrix.
inline constexpr std::uint64_t MAX_TOKEN_DIMENSION = 1048576;

// The defaults are the Python API's: with 128-value tokens they give a
// 2,048-value encoding.
struct MultiVectorConfig {
  std::uint8_t repetitions = 8;
  std::uint8_t partition_bits = 4;
  std::optional<std::uint8_t> d_proj = 16;
  std::uint64_t seed = 42;
  // Read by the document store (pooling, token limit), not by the encoder.
  std::optional<std::uint8_t> pool_factor;
  std::optional<std::uint64_t> max_tokens;

  // 2^partition_bits; 0 when partition_bits is 64 or more (not representable).
  [[nodiscard]] std::uint64_t partitions() const;
  // repetitions × partitions × projected_dim, or nothing when that does not
  // fit in 64 bits (partition_bits of 64 or more included).
  [[nodiscard]] std::optional<std::uint64_t> encoded_dimension(std::uint64_t projected_dim) const;

  friend bool operator==(const MultiVectorConfig&, const MultiVectorConfig&) = default;
};

enum class AggMode : std::uint8_t { Sum = 0, Average = 1 };

class MuveraEncoder {
 public:
  // Builds the encoder. Errors, in this order:
  // - "d_proj ({}) cannot exceed token_dim ({})";
  // - partition_bits of 64 or more, or an encoding longer than
  //   MAX_ENCODED_DIMENSION: "Encoded dimension {} exceeds maximum 1048576"
  //   (every such text contains "dimension");
  // - token_dim above MAX_TOKEN_DIMENSION: "Token dimension {} exceeds
  //   maximum 1048576".
  [[nodiscard]] static MuveraResult<MuveraEncoder> create(std::size_t token_dim,
                                                         const MultiVectorConfig& config);

  // The encoding of `tokens` (fde_dimension() values). Every token must have
  // exactly token_dimension() values; the callers check this and a wrong
  // length is a broken invariant. No tokens give all zeros.
  [[nodiscard]] std::vector<float> encode(std::span<const TokenView> tokens, AggMode mode) const;
  [[nodiscard]] std::vector<float> encode(const std::vector<std::vector<float>>& tokens,
                                          AggMode mode) const;

  [[nodiscard]] std::vector<float> encode_query(std::span<const TokenView> tokens) const {
    return encode(tokens, AggMode::Sum);
  }
  [[nodiscard]] std::vector<float> encode_document(std::span<const TokenView> tokens) const {
    return encode(tokens, AggMode::Average);
  }

  [[nodiscard]] const MultiVectorConfig& config() const { return config_; }
  [[nodiscard]] std::size_t token_dimension() const { return token_dim_; }
  [[nodiscard]] std::size_t projected_dimension() const { return proj_dim_; }
  [[nodiscard]] std::size_t fde_dimension() const { return fde_dim_; }

  // Hyperplane `j` of repetition `r` (proj_dim values).
  [[nodiscard]] std::span<const float> hyperplane(std::size_t r, std::size_t j) const;
  [[nodiscard]] bool has_projection() const { return projected_; }
  // Row `i` of the projection matrix (token_dim values); only with a projection.
  [[nodiscard]] std::span<const float> projection_row(std::size_t i) const;

  friend bool operator==(const MuveraEncoder&, const MuveraEncoder&) = default;

 private:
  MuveraEncoder() = default;

  MultiVectorConfig config_;
  std::size_t token_dim_ = 0;
  std::size_t proj_dim_ = 0;
  std::size_t fde_dim_ = 0;
  bool projected_ = false;
  // Repetition r's hyperplane j starts at (r × partition_bits + j) × proj_dim.
  std::vector<float> hyperplanes_;
  // Row i starts at i × token_dim; empty without a projection.
  std::vector<float> projection_;
};

}  // namespace quorvex::muvera
