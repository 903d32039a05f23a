/*
 * Learns a linear map from floats to byte codes and estimates squared distances from the codes
 * alone. Training picks scale and offset; stored vectors and queries are then coded with that same
 * pair, each keeping its code sum and squared norm. The distance combines those with one integer
 * dot product, so codes, sums and norms made under different parameters must not be mixed.
 */
#include "src/compression/scalar.h"

#include <algorithm>
#include <cmath>

#include "src/common/float_order.h"
#include "src/common/saturating_cast.h"
#include "src/compression/int_dot.h"
#include "src/distance/ops.h"

namespace quorvex::compression {

Result<ScalarParams, std::string> ScalarParams::train(
    std::span<const std::span<const float>> vectors) {
  if (vectors.empty()) return make_error(std::string("Need at least one vector to train"));
  const std::size_t d = vectors[0].size();
  // Equal lengths are what let the sampling below find a value by dividing its position by d.
  for (const auto& v : vectors) {
    if (v.size() != d) return make_error(std::string("All vectors must have same dimensions"));
  }
  if (d > SQ8_MAX_DIMENSIONS) {
    return make_error(std::string("SQ8 quantization supports at most 65,535 dimensions"));
  }

  // Sample at a fixed stride over the values laid end to end, vector after
  // vector, so the work stays bounded however much was buffered.
  const std::size_t total = vectors.size() * d;
  std::vector<float> sample;
  if (total <= SQ8_MAX_SAMPLES) {
    sample.reserve(total);
    for (const auto& v : vectors) sample.insert(sample.end(), v.begin(), v.end());
  } else {
    const std::size_t step = total / SQ8_MAX_SAMPLES;
    sample.reserve(SQ8_MAX_SAMPLES);
    // The step rounds down, so the size test is what caps the sample: 250,000 values give step 2
    // and stop at 100,000 samples. With d = 3, position 7 is vectors[2][1].
    for (std::size_t pos = 0; pos < total && sample.size() < SQ8_MAX_SAMPLES; pos += step) {
      sample.push_back(vectors[pos / d][pos % d]);
    }
  }
  // A NaN sorts last and so only ever lands on a percentile when most of the
  // sample is NaN.
  std::sort(sample.begin(), sample.end(),
            [](float a, float b) { return total_less_nan_last(a, b); });

  // Zero-dimensional vectors give no sample; they train to the degenerate
  // range rather than reading outside it.
  float lo = 0.0f;
  float hi = 0.0f;
  if (!sample.empty()) {
    const std::size_t m = sample.size();
    const float count = static_cast<float>(m);
    // For 50 values the indexes are 0 and 49; the min keeps both inside the sample.
    const std::size_t lo_index = std::min(m - 1, saturating_cast<std::size_t>(0.01f * count));
    const std::size_t hi_index = std::min(m - 1, saturating_cast<std::size_t>(0.99f * count));
    lo = sample[lo_index];
    hi = sample[hi_index];
  }

  ScalarParams params;
  // A nearly constant sample would give a scale near zero, whose inverse quantizing needs. A range
  // of width 1 centred on the value is used instead: lo = 2 gives codes spanning 1.5 to 2.5.
  if (hi - lo < 1e-7f) {
    params.scale = 1.0f / 255.0f;
    params.offset = lo - 0.5f;
  } else {
    params.scale = (hi - lo) / 255.0f;
    params.offset = lo;
  }
  params.dimensions = d;
  return params;
}

// With scale 0.5, offset -1 and inv 2, x = 0.3 gives 2.6, hence code 3, which stands for 0.5.
// Values outside the trained range land on code 0 or 255.
std::uint8_t ScalarParams::quantize_value(float x, float inv) const {
  float v = (x - offset) * inv;
  // Written with comparisons that keep a NaN as it is: the saturating cast
  // below turns it into code 0 instead of undefined behaviour.
  auto clamp = [](float f) { return f < 0.0f ? 0.0f : (f > 255.0f ? 255.0f : f); };
  v = clamp(std::round(clamp(v)));
  return saturating_cast<std::uint8_t>(v);
}

QuantizedVector ScalarParams::quantize(std::span<const float> vector) const {
  QuantizedVector out;
  out.data.resize(vector.size());
  const float inv = 1.0f / scale;
  std::uint32_t sum = 0;
  // Negative zero is the exact identity of float addition, so the first square enters unchanged.
  float norm = -0.0f;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const std::uint8_t code = quantize_value(vector[i], inv);
    out.data[i] = code;
    sum += code;
    // The norm is taken from the decoded value, not the input, so it agrees with the codes that
    // `distance_sq8` multiplies.
    const float value = static_cast<float>(code) * scale + offset;
    norm = norm + value * value;
  }
  out.sum = static_cast<std::int32_t>(sum);
  out.norm_sq = norm;
  return out;
}

std::vector<float> ScalarParams::dequantize(std::span<const std::uint8_t> codes) const {
  std::vector<float> out(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    out[i] = static_cast<float>(codes[i]) * scale + offset;
  }
  return out;
}

QueryPrep ScalarParams::prepare_query(std::span<const float> query) const {
  QueryPrep prep;
  prep.quantized.resize(query.size());
  const float inv = 1.0f / scale;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < query.size(); ++i) {
    const std::uint8_t code = quantize_value(query[i], inv);
    prep.quantized[i] = code;
    sum += code;
  }
  prep.sum = static_cast<std::int32_t>(sum);
  // Unlike a stored vector's, this norm comes from the float query, so the query's rounding error
  // enters only through the dot product.
  prep.norm_sq = distance::norm_squared(query);
  return prep;
}

std::uint32_t ScalarParams::int_dot_product(std::span<const std::uint8_t> a,
                                            std::span<const std::uint8_t> b) {
  // Both flags are needed: the 512-bit variant's 16-bit multiplies and byte-masked loads belong to
  // AVX-512BW, not AVX-512F.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    return int_dot_product_avx512(a, b);
  }
  if (__builtin_cpu_supports("avx2")) return int_dot_product_avx2(a, b);
  return int_dot_product_scalar(a, b);
}

std::uint32_t ScalarParams::int_dot_product_avx512(std::span<const std::uint8_t> a,
                                                   std::span<const std::uint8_t> b) {
  // The kernel takes one length for both pointers, so the shorter span bounds its reads.
  return detail::int_dot_product_avx512(a.data(), b.data(), std::min(a.size(), b.size()));
}

std::uint32_t ScalarParams::int_dot_product_avx2(std::span<const std::uint8_t> a,
                                                 std::span<const std::uint8_t> b) {
  return detail::int_dot_product_avx2(a.data(), b.data(), std::min(a.size(), b.size()));
}

std::uint32_t ScalarParams::int_dot_product_scalar(std::span<const std::uint8_t> a,
                                                   std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += std::uint32_t{a[i]} * std::uint32_t{b[i]};
  return sum;
}

// Expands Σ(a·s + o)(b·s + o) so that only Σ a·b needs a loop. With s = 0.5, o = -1 and single
// codes 4 and 6 (values 1 and 2), dot = 10·(-0.5) + 0.25·24 + 1 = 2, and norms 1 and 4 give
// distance 1. Both code vectors must have the same length, since D counts only the node's codes.
float ScalarParams::distance_sq8(const QueryPrep& prep, std::span<const std::uint8_t> node_codes,
                                 float node_norm, std::int32_t node_sum) const {
  const float s = scale;
  const float o = offset;
  const float d = static_cast<float>(node_codes.size());
  const float dot_codes = static_cast<float>(int_dot_product(prep.quantized, node_codes));
  // The code sums add in wrapping 32-bit arithmetic.
  const auto sums = static_cast<std::int32_t>(static_cast<std::uint32_t>(prep.sum) +
                                              static_cast<std::uint32_t>(node_sum));
  const float dot = (static_cast<float>(sums) * (s * o) + (s * s) * dot_codes) + (o * o) * d;
  return (prep.norm_sq + node_norm) - 2.0f * dot;
}

}  // namespace quorvex::compression
