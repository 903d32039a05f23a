// The AVX-512 VNNI 4-bit dot products (compiled with -mavx512f -mavx512bw
// -mavx512vnni). The byte dot-product instruction multiplies unsigned bytes
// by signed ones and adds each four products straight into a 32-bit lane:
// the query's codes are the unsigned side and a row's 4-bit codes (0 .. 15,
// so also valid signed bytes) the other, and no sum comes near 2³¹. It
// takes two instructions per row where the plain AVX-512 variant takes four
// (two multiplies, an addition and a widening). Four rows share each load
// of the query and one reduction of their lanes. Only intrinsics and plain
// integer code live here, so nothing of this file is inlined into code that
// runs on processors without these instructions.
// GCC 12 warns inside its own intrinsics, whose masked loads and lane
// unpacks start from a deliberately undefined register.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "src/vector/store/nibble_dot.h"

namespace quorvex::store::detail {

namespace {

constexpr std::size_t ROWS_PER_STEP = 4;

// `sums` plus the 32-bit lane sums of one row's step: low and high codes
// multiplied by their halves of the query.
__m512i add_step_dots(__m512i sums, __m512i row, __m512i query_low, __m512i query_high) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i low = _mm512_and_si512(row, nibble);
  const __m512i high = _mm512_and_si512(_mm512_srli_epi16(row, 4), nibble);
  return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(sums, query_low, low), query_high, high);
}

// The lane sums of four rows, in order (each below 2³¹).
__m128i reduce_four(__m512i a, __m512i b, __m512i c, __m512i d) {
  const __m512i ab = _mm512_add_epi32(_mm512_unpacklo_epi32(a, b), _mm512_unpackhi_epi32(a, b));
  const __m512i cd = _mm512_add_epi32(_mm512_unpacklo_epi32(c, d), _mm512_unpackhi_epi32(c, d));
  const __m512i abcd = _mm512_add_epi32(_mm512_unpacklo_epi64(ab, cd), _mm512_unpackhi_epi64(ab, cd));
  const __m256i halves =
      _mm256_add_epi32(_mm512_castsi512_si256(abcd), _mm512_extracti64x4_epi64(abcd, 1));
  return _mm_add_epi32(_mm256_castsi256_si128(halves), _mm256_extracti128_si256(halves, 1));
}

}  // namespace

void nibble_dots_avx512_vnni(const std::uint8_t* query, const std::uint8_t* rows, std::size_t half,
                        std::size_t count, std::uint32_t* out) {
  const std::size_t steps = (half + 63) / 64;
  const std::size_t tail = half % 64;
  const __mmask64 tail_mask = tail == 0 ? ~__mmask64{0} : (__mmask64{1} << tail) - 1;
  std::size_t i = 0;
  for (; i + ROWS_PER_STEP <= count; i += ROWS_PER_STEP) {
    const std::uint8_t* r = rows + i * half;
    __m512i dot0 = _mm512_setzero_si512();
    __m512i dot1 = dot0, dot2 = dot0, dot3 = dot0;
    for (std::size_t s = 0; s < steps; ++s) {
      const __mmask64 mask = s + 1 == steps ? tail_mask : ~__mmask64{0};
      // A masked-out byte is zero on both sides and adds nothing.
      const __m512i q_low = _mm512_maskz_loadu_epi8(mask, query + s * 64);
      const __m512i q_high = _mm512_maskz_loadu_epi8(mask, query + half + s * 64);
      const std::uint8_t* at = r + s * 64;
      dot0 = add_step_dots(dot0, _mm512_maskz_loadu_epi8(mask, at), q_low, q_high);
      dot1 = add_step_dots(dot1, _mm512_maskz_loadu_epi8(mask, at + half), q_low, q_high);
      dot2 = add_step_dots(dot2, _mm512_maskz_loadu_epi8(mask, at + 2 * half), q_low, q_high);
      dot3 = add_step_dots(dot3, _mm512_maskz_loadu_epi8(mask, at + 3 * half), q_low, q_high);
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
      dot = add_step_dots(dot, _mm512_maskz_loadu_epi8(mask, r + s * 64), q_low, q_high);
    }
    const __m512i zero = _mm512_setzero_si512();
    out[i] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(reduce_four(dot, zero, zero, zero)));
  }
}

}  // namespace quorvex::store::detail

#pragma GCC diagnostic pop
