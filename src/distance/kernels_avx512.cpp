// The AVX-512 variant (compiled with -mavx512f -mavx2 -mfma -mf16c): one
// 16-lane register for the 16-lane block, AVX2 and FMA registers for the 8-
// and 4-lane blocks.
#include <immintrin.h>

#include <cstddef>

#include "src/distance/block_kernel.h"
#include "src/distance/kernel_variants.h"

namespace quorvex::distance::detail {
namespace {

inline float fma_scalar(float a, float b, float c) {
  return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
}

struct Zmm {
  using Reg = __m512;
  static constexpr std::size_t W = 16;
  static Reg zero() { return _mm512_setzero_ps(); }
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm512_sub_ps(a, b); }
  static Reg fma(Reg a, Reg b, Reg c) { return _mm512_fmadd_ps(a, b, c); }
  static void store(float* p, Reg r) { _mm512_storeu_ps(p, r); }
  static float fma1(float a, float b, float c) { return fma_scalar(a, b, c); }
  // r unchanged, but opaque to the compiler, so it stays in one register.
  static Reg opaque(Reg r) {
    __asm__("" : "+v"(r));
    return r;
  }

  // out[j] ← v[j][0] + v[j][1] + … + v[j][15], strictly left to right. The
  // four registers are transposed within each 128-bit lane, so one 4-lane
  // addition performs the next step of all four rows' sums: the same
  // additions, in the same order per row, as four scalar chains.
  static void left_to_right_sums4(const Reg (&v)[4], float* out) {
    // The zero-masked forms with every lane selected are the plain
    // instructions; the unmasked intrinsics trip GCC 12's uninitialised-value
    // warning on their undefined pass-through operand.
    constexpr __mmask16 ALL = 0xFFFF;
    constexpr __mmask8 ALL_PAIRS = 0xFF;
    const Reg lo01 = _mm512_maskz_unpacklo_ps(ALL, v[0], v[1]);
    const Reg hi01 = _mm512_maskz_unpackhi_ps(ALL, v[0], v[1]);
    const __m512d lo23 = _mm512_castps_pd(_mm512_maskz_unpacklo_ps(ALL, v[2], v[3]));
    const __m512d hi23 = _mm512_castps_pd(_mm512_maskz_unpackhi_ps(ALL, v[2], v[3]));
    // column[c] holds, in its 128-bit lane k, element 4k + c of each row.
    const Reg column[4] = {
        _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(ALL_PAIRS, _mm512_castps_pd(lo01), lo23)),
        _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(ALL_PAIRS, _mm512_castps_pd(lo01), lo23)),
        _mm512_castpd_ps(_mm512_maskz_unpacklo_pd(ALL_PAIRS, _mm512_castps_pd(hi01), hi23)),
        _mm512_castpd_ps(_mm512_maskz_unpackhi_pd(ALL_PAIRS, _mm512_castps_pd(hi01), hi23))};
    constexpr __mmask8 ALL4 = 0xF;
    const auto low_lane = [](Reg r) { return __builtin_shufflevector(r, r, 0, 1, 2, 3); };
    __m128 s = low_lane(column[0]);
    s = _mm_add_ps(s, low_lane(column[1]));
    s = _mm_add_ps(s, low_lane(column[2]));
    s = _mm_add_ps(s, low_lane(column[3]));
    for (int c = 0; c < 4; ++c) s = _mm_add_ps(s, _mm512_maskz_extractf32x4_ps(ALL4, column[c], 1));
    for (int c = 0; c < 4; ++c) s = _mm_add_ps(s, _mm512_maskz_extractf32x4_ps(ALL4, column[c], 2));
    for (int c = 0; c < 4; ++c) s = _mm_add_ps(s, _mm512_maskz_extractf32x4_ps(ALL4, column[c], 3));
    _mm_storeu_ps(out, s);
  }

  // Step 4 for rows[0 … count−1] (count ≤ 4) from element `from` to n:
  // s[j] ← fma(q[i], rows[j][i], s[j]) (with x = q[i] − rows[j][i] for both
  // factors when squared) for each i in order, the rows side by side in the
  // lanes of one register, four elements of each row loaded and transposed
  // at a time. Each lane performs its row's chain alone, so the bits are
  // those of the one-row loop. A lane without a row repeats row 0 and is
  // not read back.
  template <bool kSquaredDiff>
  static void tails4(const float* q, const float* const* rows, int count, std::size_t from,
                     std::size_t n, float* s) {
    if (from >= n) return;
    const float* r0 = rows[0];
    const float* r1 = count > 1 ? rows[1] : r0;
    const float* r2 = count > 2 ? rows[2] : r0;
    const float* r3 = count > 3 ? rows[3] : r0;
    __m128 acc = _mm_loadu_ps(s);
    const auto step = [&acc](float qi, __m128 column) {
      const __m128 x = _mm_set1_ps(qi);
      if constexpr (kSquaredDiff) {
        const __m128 d = _mm_sub_ps(x, column);
        acc = _mm_fmadd_ps(d, d, acc);
      } else {
        acc = _mm_fmadd_ps(x, column, acc);
      }
    };
    std::size_t i = from;
    for (; i + 4 <= n; i += 4) {
      __m128 c0 = _mm_loadu_ps(r0 + i);
      __m128 c1 = _mm_loadu_ps(r1 + i);
      __m128 c2 = _mm_loadu_ps(r2 + i);
      __m128 c3 = _mm_loadu_ps(r3 + i);
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
      step(q[i], c0);
      step(q[i + 1], c1);
      step(q[i + 2], c2);
      step(q[i + 3], c3);
    }
    for (; i < n; ++i) step(q[i], _mm_setr_ps(r0[i], r1[i], r2[i], r3[i]));
    _mm_storeu_ps(s, acc);
  }
};

struct Ymm {
  using Reg = __m256;
  static constexpr std::size_t W = 8;
  static Reg zero() { return _mm256_setzero_ps(); }
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm256_sub_ps(a, b); }
  static Reg fma(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }
  static void store(float* p, Reg r) { _mm256_storeu_ps(p, r); }
  static float fma1(float a, float b, float c) { return fma_scalar(a, b, c); }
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
  static float fma1(float a, float b, float c) { return fma_scalar(a, b, c); }
};

}  // namespace

float dot_avx512(const float* a, const float* b, std::size_t n) {
  return kernel<Zmm, 1, Ymm, 1, Xmm, 1, false>(a, b, n);
}

float l2_avx512(const float* a, const float* b, std::size_t n) {
  return kernel<Zmm, 1, Ymm, 1, Xmm, 1, true>(a, b, n);
}

void dot_rows_avx512(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                     float* out) {
  kernel_rows<Zmm, 1, Ymm, 1, Xmm, 1, false>(q, rows, count, n, out);
}

void l2_rows_avx512(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                    float* out) {
  kernel_rows<Zmm, 1, Ymm, 1, Xmm, 1, true>(q, rows, count, n, out);
}

}  // namespace quorvex::distance::detail
