// 8-bit scalar quantization (SQ8) with one scale and one offset shared by
// every dimension. A code c stands for c·scale + offset (multiply, then add,
// each rounded to f32).
//
// `ScalarParams` is plain immutable data once trained: every member function
// is const and safe to call from many threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/common/result.h"

namespace quorvex::compression {

// Dimensions above this would overflow the u32 code dot product
// (65,535 × 255² < 2³²).
inline constexpr std::size_t SQ8_MAX_DIMENSIONS = 65535;
// Training samples at most this many values.
inline constexpr std::size_t SQ8_MAX_SAMPLES = 100000;

// One vector as codes: `sum` is Σ codes, `norm_sq` the squared norm of the
// dequantized vector.
struct QuantizedVector {
  std::vector<std::uint8_t> data;
  std::int32_t sum = 0;
  float norm_sq = 0.0f;
};

// A float query prepared for SQ8 distances: its codes, the squared norm of
// the float query itself (`norm_squared`), and Σ codes.
struct QueryPrep {
  std::vector<std::uint8_t> quantized;
  float norm_sq = 0.0f;
  std::int32_t sum = 0;
};

struct ScalarParams {
  float scale = 0.0f;
  float offset = 0.0f;
  std::size_t dimensions = 0;

  // Learns scale and offset from the 1st and 99th percentiles of at most
  // SQ8_MAX_SAMPLES values sampled at a fixed stride. Errors: "Need at least
  // one vector to train", "All vectors must have same dimensions", "SQ8
  // quantization supports at most 65,535 dimensions".
  [[nodiscard]] static Result<ScalarParams, std::string> train(
      std::span<const std::span<const float>> vectors);

  [[nodiscard]] QuantizedVector quantize(std::span<const float> vector) const;
  // cᵢ·scale + offset for each code.
  [[nodiscard]] std::vector<float> dequantize(std::span<const std::uint8_t> codes) const;
  [[nodiscard]] QueryPrep prepare_query(std::span<const float> query) const;

  // The code of one value, given inv = 1/scale computed once per vector.
  [[nodiscard]] std::uint8_t quantize_value(float x, float inv) const;

  // Σ aᵢ·bᵢ over the shorter length, wrapping modulo 2³². Uses the widest
  // vector variant the processor runs (AVX-512BW, else AVX2, else the
  // portable loop); every variant gives the same value.
  [[nodiscard]] static std::uint32_t int_dot_product(std::span<const std::uint8_t> a,
                                                     std::span<const std::uint8_t> b);
  [[nodiscard]] static std::uint32_t int_dot_product_scalar(std::span<const std::uint8_t> a,
                                                            std::span<const std::uint8_t> b);
  // Precondition: the processor has AVX2.
  [[nodiscard]] static std::uint32_t int_dot_product_avx2(std::span<const std::uint8_t> a,
                                                          std::span<const std::uint8_t> b);
  // Precondition: the processor has AVX-512F and AVX-512BW.
  [[nodiscard]] static std::uint32_t int_dot_product_avx512(std::span<const std::uint8_t> a,
                                                            std::span<const std::uint8_t> b);

  // The estimated squared L2 distance between a prepared query and a stored
  // code vector with squared norm `node_norm` and code sum `node_sum`:
  // ((S_q + Sₙ)·(s·o) + (s·s)·I) + (o·o)·D, then (Q + N) − 2·dot. The code sums
  // add with 32-bit wrap-around; the result is not clamped and may be
  // slightly negative.
  [[nodiscard]] float distance_sq8(const QueryPrep& prep, std::span<const std::uint8_t> node_codes,
                                   float node_norm, std::int32_t node_sum) const;
};

}  // namespace quorvex::compression
