// The AVX2 variant on processors with FMA (compiled with -mavx -mavx2 -mfma):
// hardware fused multiply-adds, 8 lanes per register.
#include <immintrin.h>

#include <cstddef>

#include "src/distance/block_kernel.h"
#include "src/distance/kernel_variants.h"

namespace quorvex::distance::detail {
namespace {

struct Ymm {
  using Reg = __m256;
  static constexpr std::size_t W = 8;
  static Reg zero() { return _mm256_setzero_ps(); }
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm256_sub_ps(a, b); }
  static Reg fma(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }
  static void store(float* p, Reg r) { _mm256_storeu_ps(p, r); }
  // r unchanged, but opaque to the compiler, so it stays in one register.
  static Reg opaque(Reg r) {
    __asm__("" : "+x"(r));
    return r;
  }
  static float fma1(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
  }

  // column[c] ← element c of rows 0 to 3 in its low half, element c + 4 in
  // its high half: the four rows' registers transposed within 128-bit
  // halves, so that one 4-lane addition performs the next step of all four
  // rows' sums.
  static void columns4(Reg v0, Reg v1, Reg v2, Reg v3, Reg (&column)[4]) {
    const __m256d lo01 = _mm256_castps_pd(_mm256_unpacklo_ps(v0, v1));
    const __m256d hi01 = _mm256_castps_pd(_mm256_unpackhi_ps(v0, v1));
    const __m256d lo23 = _mm256_castps_pd(_mm256_unpacklo_ps(v2, v3));
    const __m256d hi23 = _mm256_castps_pd(_mm256_unpackhi_ps(v2, v3));
    column[0] = _mm256_castpd_ps(_mm256_unpacklo_pd(lo01, lo23));
    column[1] = _mm256_castpd_ps(_mm256_unpackhi_pd(lo01, lo23));
    column[2] = _mm256_castpd_ps(_mm256_unpacklo_pd(hi01, hi23));
    column[3] = _mm256_castpd_ps(_mm256_unpackhi_pd(hi01, hi23));
  }

  // out[j] ← v[j][0][0] + … + v[j][0][7] + v[j][1][0] + … + v[j][1][7],
  // strictly left to right, for G = 4 or 8 rows: the same additions, in the
  // same order per row, as G scalar chains, without a trip of the lanes
  // through memory. With eight rows the two groups' chains interleave, so
  // each addition waits only on its own group's previous one.
  template <int G>
  static void left_to_right_sums(const Reg (&v)[G][2], float* out) {
    constexpr int GROUPS = G / 4;
    __m128 s[GROUPS];
    for (int k = 0; k < 2; ++k) {
      Reg column[GROUPS][4];
      for (int g = 0; g < GROUPS; ++g) {
        columns4(v[4 * g][k], v[4 * g + 1][k], v[4 * g + 2][k], v[4 * g + 3][k], column[g]);
      }
      for (int c = 0; c < 4; ++c) {
        for (int g = 0; g < GROUPS; ++g) {
          const __m128 low = _mm256_castps256_ps128(column[g][c]);
          // The very first element starts each sum rather than being added to +0.0.
          s[g] = k == 0 && c == 0 ? low : _mm_add_ps(s[g], low);
        }
      }
      for (int c = 0; c < 4; ++c) {
        for (int g = 0; g < GROUPS; ++g) {
          s[g] = _mm_add_ps(s[g], _mm256_extractf128_ps(column[g][c], 1));
        }
      }
    }
    for (int g = 0; g < GROUPS; ++g) _mm_storeu_ps(out + 4 * g, s[g]);
  }
  static void left_to_right_sums4(const Reg (&v)[4][2], float* out) { left_to_right_sums<4>(v, out); }
  static void left_to_right_sums8(const Reg (&v)[8][2], float* out) { left_to_right_sums<8>(v, out); }
};

struct Xmm {
  using Reg = __m128;
  static constexpr std::size_t W = 4;
  static Reg zero() { return _mm_setzero_ps(); }
  static Reg load(const float* p) { return _mm_loadu_ps(p); }
  static Reg add(Reg a, Reg b) { return _mm_add_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm_sub_ps(a, b); }
  static Reg fma(Reg a, Reg b, Reg c) { return _mm_fmadd_ps(a, b, c); }
  static void store(float* p, Reg r) { _mm_storeu_ps(p, r); }
  static float fma1(float a, float b, float c) { return Ymm::fma1(a, b, c); }
};

}  // namespace

float dot_avx2_fma(const float* a, const float* b, std::size_t n) {
  return kernel<Ymm, 2, Ymm, 1, Xmm, 1, false>(a, b, n);
}

float l2_avx2_fma(const float* a, const float* b, std::size_t n) {
  return kernel<Ymm, 2, Ymm, 1, Xmm, 1, true>(a, b, n);
}

void dot_rows_avx2_fma(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                       float* out) {
  kernel_rows<Ymm, 2, Ymm, 1, Xmm, 1, false>(q, rows, count, n, out);
}

void l2_rows_avx2_fma(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                      float* out) {
  kernel_rows<Ymm, 2, Ymm, 1, Xmm, 1, true>(q, rows, count, n, out);
}

}  // namespace quorvex::distance::detail
