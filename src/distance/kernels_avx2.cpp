// The AVX2 variant for processors without FMA (compiled with -mavx -mavx2
// and no -mfma): each fused step is evaluated exactly in doubles
// (fma_emulation.h), four lanes per register, so the bits equal those of the
// fused variants.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "src/distance/block_kernel.h"
#include "src/distance/fma_emulation.h"
#include "src/distance/kernel_variants.h"

namespace quorvex::distance::detail {
namespace {

// Round-to-odd sum of exact products, four double lanes (see fma_emulation.h).
inline __m256d fma_pd_round_to_odd(__m256d a, __m256d b, __m256d c) {
  const __m256d p = _mm256_mul_pd(a, b);
  const __m256d s = _mm256_add_pd(p, c);
  // TwoSum: bb is the part of c that reached s, and e gathers what p and c each lost. The order of
  // these operations is the algorithm; regrouping them algebraically would reduce e to zero.
  const __m256d bb = _mm256_sub_pd(s, p);
  const __m256d e =
      _mm256_add_pd(_mm256_sub_pd(p, _mm256_sub_pd(s, bb)), _mm256_sub_pd(c, bb));
  const __m256i bits = _mm256_castpd_si256(s);
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i even = _mm256_cmpeq_epi64(_mm256_and_si256(bits, one), _mm256_setzero_si256());
  const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  // The ordered compare is false for infinity and NaN, so those lanes pass through unchanged. An
  // infinite s makes e NaN, which counts as inexact below, and adding 1 to infinity's bits would
  // give a NaN.
  const __m256d finite =
      _mm256_cmp_pd(_mm256_and_pd(s, abs_mask), _mm256_set1_pd(__builtin_inf()), _CMP_LT_OQ);
  const __m256d inexact = _mm256_cmp_pd(e, _mm256_setzero_pd(), _CMP_NEQ_UQ);
  const __m256i adjust =
      _mm256_and_si256(even, _mm256_castpd_si256(_mm256_and_pd(finite, inexact)));
  // AVX2 has no 64-bit arithmetic right shift, so the 32-bit shift spreads the sign over each
  // upper half and the shuffle copies that half over the lower one.
  const __m256i sign_differs = _mm256_shuffle_epi32(
      _mm256_srai_epi32(_mm256_castpd_si256(_mm256_xor_pd(e, s)), 31), _MM_SHUFFLE(3, 3, 1, 1));
  // All ones stays −1 and zero becomes 1. Doubles are sign and magnitude, so adding 1 to the bits
  // moves away from zero for either sign. For 1 − 2^-60, s is 1.0 (0x3FF0000000000000) and e is
  // negative, giving 0x3FEFFFFFFFFFFFFF, the odd neighbour below.
  const __m256i delta = _mm256_or_si256(sign_differs, one);
  return _mm256_castsi256_pd(_mm256_add_epi64(bits, _mm256_and_si256(delta, adjust)));
}

// Widening to double is exact, so the narrowing here is the only rounding to f32.
inline __m128 fma4(__m128 a, __m128 b, __m128 c) {
  return _mm256_cvtpd_ps(
      fma_pd_round_to_odd(_mm256_cvtps_pd(a), _mm256_cvtps_pd(b), _mm256_cvtps_pd(c)));
}

struct Ymm {
  using Reg = __m256;
  static constexpr std::size_t W = 8;
  static Reg zero() { return _mm256_setzero_ps(); }
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm256_sub_ps(a, b); }
  // Four doubles fill a register, so the eight lanes go through fma4 in two halves and keep their
  // order.
  static Reg fma(Reg a, Reg b, Reg c) {
    const __m128 lo = fma4(_mm256_castps256_ps128(a), _mm256_castps256_ps128(b),
                           _mm256_castps256_ps128(c));
    const __m128 hi = fma4(_mm256_extractf128_ps(a, 1), _mm256_extractf128_ps(b, 1),
                           _mm256_extractf128_ps(c, 1));
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
  }
  static void store(float* p, Reg r) { _mm256_storeu_ps(p, r); }
  // Scalar form of the same round-to-odd steps, so a single element gets the bits a lane would.
  static float fma1(float a, float b, float c) { return fma_via_double(a, b, c); }
};

struct Xmm {
  using Reg = __m128;
  static constexpr std::size_t W = 4;
  static Reg zero() { return _mm_setzero_ps(); }
  static Reg load(const float* p) { return _mm_loadu_ps(p); }
  static Reg add(Reg a, Reg b) { return _mm_add_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm_sub_ps(a, b); }
  static Reg fma(Reg a, Reg b, Reg c) { return fma4(a, b, c); }
  static void store(float* p, Reg r) { _mm_storeu_ps(p, r); }
  static float fma1(float a, float b, float c) { return fma_via_double(a, b, c); }
};

}  // namespace

float dot_avx2(const float* a, const float* b, std::size_t n) {
  // Register counts times W give blocks of 16, 8 and 4 lanes, as in the other variants.
  return kernel<Ymm, 2, Ymm, 1, Xmm, 1, false>(a, b, n);
}

float l2_avx2(const float* a, const float* b, std::size_t n) {
  return kernel<Ymm, 2, Ymm, 1, Xmm, 1, true>(a, b, n);
}

void dot_rows_avx2(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                   float* out) {
  // These arguments must match those of dot_avx2, since each row owes the single kernel's bits.
  kernel_rows<Ymm, 2, Ymm, 1, Xmm, 1, false>(q, rows, count, n, out);
}

void l2_rows_avx2(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                  float* out) {
  kernel_rows<Ymm, 2, Ymm, 1, Xmm, 1, true>(q, rows, count, n, out);
}

}  // namespace quorvex::distance::detail
