// Lane reductions shared by the coded scan's AVX-512 kernels. Include it
// only from files compiled with -mavx512f (see CMakeLists.txt), so that
// nothing of it reaches code that runs on processors without AVX-512.
#pragma once

#include <immintrin.h>

namespace quorvex::store::detail {

// The lane sums of four rows' 32-bit lanes, in order. The additions wrap
// at 32 bits, so a row's total below 2³² is exact when read as unsigned.
inline __m128i reduce_four(__m512i a, __m512i b, __m512i c, __m512i d) {
  const __m512i ab = _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
  const __m512i cd = _mm512_add_epi32(_mm512_unpacklo_epi32(c, d), _mm512_unpackhi_epi32(c, d));
  const __m512i abcd = _mm512_add_epi32(_mm512_unpacklo_epi64(ab, cd), _mm512_unpackhi_epi64(ab, cd));
  const __m256i halves =
      _mm256_add_epi32(_mm512_castsi512_si256(abcd), _mm512_extracti64x4_epi64(abcd, 1));
  return _mm_add_epi32(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
}

}  // namespace quorvex::store::detail
