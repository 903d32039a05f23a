// Lane reductions and the 4-bit dot product loop shared by the coded scan's
// AVX-512 kernels. Include it only from files compiled with -mavx512f and
// -mavx512bw (see CMakeLists.txt), so that nothing of it reaches code that
// runs on processors without them.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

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


// out[i] ← the 4-bit dot product of row i (layout in nibble_dot.h), four
// rows sharing each load of the query and one reduction. add_step(sums, row
// bytes, query low codes, query high codes) answers sums plus the 32-bit lane
// sums of one 64-byte step; each variant brings its own instructions for it.
template <class AddStep>
inline void nibble_dots_by_steps(const std::uint8_t* query, const std::uint8_t* rows, std::size_t half,
                                 std::size_t count, std::uint32_t* out, AddStep add_step) {
  constexpr std::size_t rows_per_step = 4;
  const std::size_t steps = (half + 63) / 64;
  const std::size_t tail = half % 64;
  const __mmask64 tail_mask = tail == 0 ? ~__mmask64{0} : (__mmask64{1} << tail) - 1;
  std::size_t i = 0;
  for (; i + rows_per_step <= count; i += rows_per_step) {
    const std::uint8_t* r = rows + i * half;
    __m512i dot0 = _mm512_setzero_si512();
    __m512i dot1 = dot0, dot2 = dot0, dot3 = dot0;
    for (std::size_t s = 0; s < steps; ++s) {
      const __mmask64 mask = s + 1 == steps ? tail_mask : ~__mmask64{0};
      // A masked-out byte is zero on both sides and adds nothing.
      const __m512i q_low = _mm512_maskz_loadu_epi8(mask, query + s * 64);
      const __m512i q_high = _mm512_maskz_loadu_epi8(mask, query + half + s * 64);
      const std::uint8_t* at = r + s * 64;
      dot0 = add_step(dot0, _mm512_maskz_loadu_epi8(mask, at), q_low, q_high);
      dot1 = add_step(dot1, _mm512_maskz_loadu_epi8(mask, at + half), q_low, q_high);
      dot2 = add_step(dot2, _mm512_maskz_loadu_epi8(mask, at + 2 * half), q_low, q_high);
      dot3 = add_step(dot3, _mm512_maskz_loadu_epi8(mask, at + 3 * half), q_low, q_high);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), reduce_four(dot0, dot1, dot2, dot3));
  }
  for (; i < count; ++i) {
    const std::uint8_t* r = rows + i * half;
    __m512i dot = _mm512_setzero_si512();
    for (std::size_t s = 0; s < steps; ++s) {
      const __mmask64 mask = s + 1 == steps ? tail_mask : ~__mmask64{0};
      const __m512i q_low = _mm512_maskz_loadu_epi8(mask, query + s * 64);
      const __m512i q_high = _mm512_maskz_loadu_epi8(mask, query + half + s * 64);
      dot = add_step(dot, _mm512_maskz_loadu_epi8(mask, r + s * 64), q_low, q_high);
    }
    const __m512i zero = _mm512_setzero_si512();
    out[i] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(reduce_four(dot, zero, zero, zero)));
  }
}

}  // namespace quorvex::store::detail
