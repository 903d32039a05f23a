// The SSE4.1 variant (compiled with -msse3 -mssse3 -msse4.1). SSE has no
// fused multiply-add, so each fused step is evaluated exactly in doubles
// (fma_emulation.h), two lanes per register.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "src/distance/block_kernel.h"
#include "src/distance/fma_emulation.h"
#include "src/distance/kernel_variants.h"

namespace quorvex::distance::detail {
namespace {

// Round-to-odd sum of exact products, two double lanes (see fma_emulation.h).
inline __m128d fma_pd_round_to_odd(__m128d a, __m128d b, __m128d c) {
  const __m128d p = _mm_mul_pd(a, b);
  const __m128d s = _mm_add_pd(p, c);
  const __m128d bb = _mm_sub_pd(s, p);
  const __m128d e = _mm_add_pd(_mm_sub_pd(p, _mm_sub_pd(s, bb)), _mm_sub_pd(c, bb));
  const __m128i bits = _mm_castpd_si128(s);
  const __m128i one = _mm_set1_epi64x(1);
  // The 64-bit integer compare is an SSE4.1 instruction; SSE2 compares at most 32-bit lanes.
  const __m128i even = _mm_cmpeq_epi64(_mm_and_si128(bits, one), _mm_setzero_si128());
  const __m128d abs_mask = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m128d finite = _mm_cmplt_pd(_mm_and_pd(s, abs_mask), _mm_set1_pd(__builtin_inf()));
  // Also true when e is NaN, as it is for an infinite s, so the finite mask has to be combined
  // with this one.
  const __m128d inexact = _mm_cmpneq_pd(e, _mm_setzero_pd());
  const __m128i adjust =
      _mm_and_si128(even, _mm_castpd_si128(_mm_and_pd(finite, inexact)));
  // All ones in a lane whose e and s differ in sign: step down in magnitude.
  const __m128i sign_differs = _mm_shuffle_epi32(
      _mm_srai_epi32(_mm_castpd_si128(_mm_xor_pd(e, s)), 31), _MM_SHUFFLE(3, 3, 1, 1));
  // Gives −1 or +1 per lane. With a = b = 1 + 2^-12 and c = 2^-60, s is 1 + 2^-11 + 2^-24, halfway
  // between two floats, and would round to the even 1 + 2^-11. The added last bit puts it above
  // the tie, so it becomes 1 + 2^-11 + 2^-23, as a true fused step gives.
  const __m128i delta = _mm_or_si128(sign_differs, one);
  return _mm_castsi128_pd(_mm_add_epi64(bits, _mm_and_si128(delta, adjust)));
}

struct Xmm {
  using Reg = __m128;
  static constexpr std::size_t W = 4;
  static Reg zero() { return _mm_setzero_ps(); }
  static Reg load(const float* p) { return _mm_loadu_ps(p); }
  static Reg add(Reg a, Reg b) { return _mm_add_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm_sub_ps(a, b); }
  static Reg fma(Reg a, Reg b, Reg c) {
    // The conversion reads only the low two floats of each register.
    const __m128d lo = fma_pd_round_to_odd(_mm_cvtps_pd(a), _mm_cvtps_pd(b), _mm_cvtps_pd(c));
    // movehl brings lanes 2 and 3 down to where the conversion reads them.
    const __m128d hi = fma_pd_round_to_odd(_mm_cvtps_pd(_mm_movehl_ps(a, a)),
                                           _mm_cvtps_pd(_mm_movehl_ps(b, b)),
                                           _mm_cvtps_pd(_mm_movehl_ps(c, c)));
    // Each narrowing leaves its two floats in the low half, so movelh restores the order lo, then
    // hi.
    return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
  }
  static void store(float* p, Reg r) { _mm_storeu_ps(p, r); }
  static float fma1(float a, float b, float c) { return fma_via_double(a, b, c); }
};

}  // namespace

float dot_sse41(const float* a, const float* b, std::size_t n) {
  // Four, two and one registers of four lanes make the 16-, 8- and 4-lane blocks. The grouping
  // decides the order of additions, so changing a count would change the result bits.
  return kernel<Xmm, 4, Xmm, 2, Xmm, 1, false>(a, b, n);
}

float l2_sse41(const float* a, const float* b, std::size_t n) {
  return kernel<Xmm, 4, Xmm, 2, Xmm, 1, true>(a, b, n);
}

void dot_rows_sse41(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                    float* out) {
  kernel_rows<Xmm, 4, Xmm, 2, Xmm, 1, false>(q, rows, count, n, out);
}

void l2_rows_sse41(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                   float* out) {
  // Same shape as l2_sse41, so that out[i] equals its result for (q, rows[i]).
  kernel_rows<Xmm, 4, Xmm, 2, Xmm, 1, true>(q, rows, count, n, out);
}

}  // namespace quorvex::distance::detail
