/*
 * Pins the quantization of float vectors to one byte per dimension. Training derives a scale and
 * an offset from sample vectors; quantizing yields the codes with their sum and a squared norm;
 * the distance estimate combines these with an integer dot product of the codes. Many results are
 * compared exactly, so the order of float roundings is part of what is tested.
 */
#include "src/compression/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "src/distance/ops.h"

namespace quorvex::compression {
namespace {

Result<ScalarParams, std::string> train_on(const std::vector<std::vector<float>>& vectors) {
  // The spans only borrow the caller's vectors, which stay alive until training returns.
  std::vector<std::span<const float>> views(vectors.begin(), vectors.end());
  return ScalarParams::train(views);
}

TEST(ScalarParams, TrainingErrors) {
  EXPECT_EQ(train_on({}).error(), "Need at least one vector to train");
  EXPECT_EQ(train_on({{1, 2}, {1, 2, 3}}).error(), "All vectors must have same dimensions");
  // One dimension over the limit is refused; the 65,535 below are still accepted.
  const std::vector<std::vector<float>> too_wide(1, std::vector<float>(65536, 1.0f));
  EXPECT_EQ(train_on(too_wide).error(), "SQ8 quantization supports at most 65,535 dimensions");
  std::vector<std::vector<float>> widest(1, std::vector<float>(65535));
  for (std::size_t i = 0; i < widest[0].size(); ++i) widest[0][i] = static_cast<float>(i % 97);
  auto trained = train_on(widest);
  ASSERT_TRUE(trained.has_value());
  EXPECT_EQ(trained->dimensions, 65535u);
}

// A range narrower than 1e-7 gets scale 1/255 and offset lo − 0.5. The value
// itself then sits half a range above the offset, but in f32 1/scale is
// 254.99998, so v = 0.5 · 254.99998 = 127.49999 and the code is 127.
TEST(ScalarParams, EqualValuesGiveTheDegenerateRange) {
  for (float c : {2.75f, 0.0f, -13.5f, 0.3f}) {
    auto params = train_on({{c, c, c}, {c, c, c}});
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->scale, 1.0f / 255.0f);
    EXPECT_EQ(params->offset, c - 0.5f);
    const float inv = 1.0f / params->scale;
    EXPECT_EQ(inv, 254.99998f);
    const QuantizedVector q = params->quantize(std::vector<float>{c, c, c});
    EXPECT_EQ(q.data, (std::vector<std::uint8_t>{127, 127, 127})) << c;
    EXPECT_EQ(q.sum, 381);
  }
  // Half a step exactly (127.5) rounds away from zero.
  const ScalarParams unit{1.0f, 0.0f, 2};
  EXPECT_EQ(unit.quantize(std::vector<float>{127.5f, 0.5f}).data,
            (std::vector<std::uint8_t>{128, 1}));
}

// The percentile indexes are computed in f32: for 100 values 0.99f·100 is
// exactly 99, where a double computation would give 98.
TEST(ScalarParams, PercentilesUseF32Indexes) {
  std::vector<float> v(100);
  // Descending input, so a percentile can't be read off by position. In order, each value equals
  // its index: low index 1 and high index 99 give a range of 98, where a high index of 98 would
  // give 97.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(99 - i);
  auto params = train_on({v});
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->offset, 1.0f);
  EXPECT_EQ(params->scale, 98.0f / 255.0f);
}

TEST(ScalarParams, SamplingStride) {
  // 400 × 1000 values: every 4th flat position, 100,000 samples.
  std::vector<std::vector<float>> wide(400, std::vector<float>(1000));
  // Each value is its own flat position, exact in float at this size, so the trained offset and
  // scale reveal which samples were picked.
  for (std::size_t i = 0; i < 400; ++i) {
    for (std::size_t j = 0; j < 1000; ++j) wide[i][j] = static_cast<float>(i * 1000 + j);
  }
  auto params = train_on(wide);
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->offset, 4000.0f);  // sample 1,000 is flat position 4,000
  // The high percentile is sample 99,000, at flat position 4 · 99,000 = 396,000.
  EXPECT_EQ(params->scale, (396000.0f - 4000.0f) / 255.0f);

  // 400 × 200 = 80,000 values: all of them.
  std::vector<std::vector<float>> narrow(400, std::vector<float>(200));
  for (std::size_t i = 0; i < 400; ++i) {
    for (std::size_t j = 0; j < 200; ++j) narrow[i][j] = static_cast<float>(i * 200 + j);
  }
  params = train_on(narrow);
  ASSERT_TRUE(params.has_value());
  // Without a stride the indexes are the values: 1% and 99% of 80,000 are 800 and 79,200.
  EXPECT_EQ(params->offset, 800.0f);
  EXPECT_EQ(params->scale, (79200.0f - 800.0f) / 255.0f);
}

TEST(ScalarParams, QuantizeSaturatesAndRoundsHalfAwayFromZero) {
  const ScalarParams params{1.0f, 10.0f, 6};
  // The steps are x − 10: 5 gives −5, held at 0; 10.5 gives 0.5, rounded to 1; 11.49 gives 1.49,
  // rounded to 1; 300 gives 290, held at 255; 264.9 gives 254.9, rounded to 255.
  const QuantizedVector q =
      params.quantize(std::vector<float>{5.0f, 10.0f, 10.5f, 11.49f, 300.0f, 264.9f});
  EXPECT_EQ(q.data, (std::vector<std::uint8_t>{0, 0, 1, 1, 255, 255}));
  EXPECT_EQ(q.sum, 512);
  // Σ (c·scale + offset)² from −0.0 with separately rounded steps.
  float norm = -0.0f;
  for (std::uint8_t c : q.data) {
    const float value = static_cast<float>(static_cast<double>(c) * 1.0 + 10.0);
    // The square is rounded to float before it is added. A fused multiply-add would round once and
    // could miss the exact comparison below.
    norm = static_cast<float>(static_cast<double>(norm) +
                              static_cast<float>(static_cast<double>(value) * value));
  }
  EXPECT_EQ(q.norm_sq, norm);
  // Saturated inputs don't come back: 5 returns as 10 and 300 as 265, the two ends of the range.
  EXPECT_EQ(params.dequantize(q.data), (std::vector<float>{10, 10, 11, 11, 265, 265}));
}

// Values so far apart that hi − lo overflows make scale infinite and
// (x − offset)·(1/scale) NaN: the code is then 0, never undefined behaviour.
TEST(ScalarParams, ExtremeFiniteInputsGiveCodeZero) {
  const float big = std::numeric_limits<float>::max();
  std::vector<float> v(200);
  // Half the values at each extreme puts the low and high percentiles on opposite ends, so hi − lo
  // is twice the largest float.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = i < 100 ? -big : big;
  auto params = train_on({v});
  ASSERT_TRUE(params.has_value());
  EXPECT_TRUE(std::isinf(params->scale));
  const QuantizedVector q = params->quantize(std::vector<float>{big, -big, 0.0f});
  // Here the offset is −big and 1/scale is 0. For big the difference overflows to infinity, and
  // infinity · 0 is NaN; the other two give a plain 0.
  EXPECT_EQ(q.data, (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(params->quantize_value(std::numeric_limits<float>::quiet_NaN(), 1.0f), 0);
}

TEST(ScalarParams, IntDotProductPathsAgreeAndWrap) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  // Lengths on both sides of 32, 64 and 128 give block-wise loops an empty, a one-element and a
  // nearly full remainder.
  for (std::size_t n : {0, 1, 31, 32, 33, 63, 64, 65, 127, 128, 129, 191, 100, 768, 65535, 70000}) {
    std::vector<std::uint8_t> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
      a[i] = static_cast<std::uint8_t>(byte(rng));
      b[i] = static_cast<std::uint8_t>(byte(rng));
    }
    std::uint64_t wide = 0;
    for (std::size_t i = 0; i < n; ++i) wide += std::uint64_t{a[i]} * b[i];
    // The reference adds in 64 bits and keeps the low 32, which is what wrapping 32-bit sums must
    // equal.
    const auto want = static_cast<std::uint32_t>(wide);
    EXPECT_EQ(ScalarParams::int_dot_product_scalar(a, b), want) << n;
    EXPECT_EQ(ScalarParams::int_dot_product(a, b), want) << n;
    // Running a variant the processor lacks would stop the test with an illegal instruction.
    if (__builtin_cpu_supports("avx2")) {
      EXPECT_EQ(ScalarParams::int_dot_product_avx2(a, b), want) << n;
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
      EXPECT_EQ(ScalarParams::int_dot_product_avx512(a, b), want) << n;
    }
  }
  const std::vector<std::uint8_t> full(65535, 255);
  // 65535 · 255 · 255 still fits in 32 bits; with 70000 elements the total is 4551750000, which
  // wraps to 256782704.
  EXPECT_EQ(ScalarParams::int_dot_product(full, full), 4261413375u);
  const std::vector<std::uint8_t> over(70000, 255);
  EXPECT_EQ(ScalarParams::int_dot_product(over, over),
            static_cast<std::uint32_t>(std::uint64_t{70000} * 255 * 255));
  // Over the shorter length.
  EXPECT_EQ(ScalarParams::int_dot_product(std::vector<std::uint8_t>{2, 3, 4},
                                          std::vector<std::uint8_t>{5, 6}),
            28u);
}

TEST(ScalarParams, DistanceKeepsItsEvaluationOrder) {
  const ScalarParams params{0.5f, -1.25f, 4};
  const std::vector<float> query = {0.3f, -0.7f, 1.9f, 2.2f};
  const QueryPrep prep = params.prepare_query(query);
  EXPECT_EQ(prep.norm_sq, distance::norm_squared(query));
  const QuantizedVector node = params.quantize(std::vector<float>{0.1f, -1.0f, 2.0f, 1.5f});

  std::uint32_t i_dot = 0;
  for (std::size_t i = 0; i < 4; ++i) i_dot += std::uint32_t{prep.quantized[i]} * node.data[i];
  const float s = 0.5f, o = -1.25f;
  // This is Σ (s·a + o)(s·b + o) multiplied out, with 4 dimensions. Float addition isn't
  // associative, so the brackets matter to the exact comparison.
  const float dot = (static_cast<float>(prep.sum + node.sum) * (s * o) +
                     (s * s) * static_cast<float>(i_dot)) +
                    (o * o) * 4.0f;
  const float want = (prep.norm_sq + node.norm_sq) - 2.0f * dot;
  EXPECT_EQ(params.distance_sq8(prep, node.data, node.norm_sq, node.sum), want);

  // The code sums add with 32-bit wrap-around.
  QueryPrep wrapped = prep;
  wrapped.sum = std::numeric_limits<std::int32_t>::max();
  const float got = params.distance_sq8(wrapped, node.data, node.norm_sq, 1);
  // The largest int32 plus 1 wraps to −2147483648; the other terms are as before.
  const float dot_wrapped = (-2147483648.0f * (s * o) + (s * s) * static_cast<float>(i_dot)) +
                            (o * o) * 4.0f;
  EXPECT_EQ(got, (wrapped.norm_sq + node.norm_sq) - 2.0f * dot_wrapped);

  // Q is the float query's own norm, so the estimate can go below zero; it
  // is returned as it is: 0.36 + 1 − 2·1.
  const ScalarParams unit{1.0f, 0.0f, 1};
  // 0.6 rounds to code 1 on both sides, so the node's norm and the dot product are 1 while the
  // query's norm stays 0.36.
  const QueryPrep near = unit.prepare_query(std::vector<float>{0.6f});
  const QuantizedVector same = unit.quantize(std::vector<float>{0.6f});
  EXPECT_FLOAT_EQ(unit.distance_sq8(near, same.data, same.norm_sq, same.sum), -0.64f);
}

}  // namespace
}  // namespace quorvex::compression
