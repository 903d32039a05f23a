// The AVX-512 VNNI coded dot products (compiled with -mavx512f -mavx512bw
// -mavx512vnni). The byte dot-product instruction multiplies unsigned bytes
// by signed ones, so the query's codes enter as q − 128 (a flip of the top
// bit) and each row's code sum, gathered by a second such instruction
// against ones, adds the 128 · Σ r back. Four rows share each load of the
// query and one reduction of their lanes. Only intrinsics and plain integer
// code live here, so nothing of this file is inlined into code that runs on
// processors without these instructions.
// GCC 12 warns inside its own intrinsics (the masked loads, the lane
// unpacks), which start from a deliberately undefined register; which of the
// two warnings it gives depends on the optimisation level.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "src/vector/store/avx512_lanes.h"
#include "src/vector/store/coded_dot.h"

namespace quorvex::store::detail {

namespace {

constexpr std::size_t ROWS_PER_STEP = 4;

// Σ r·(q − 128) + 128 · Σ r per lane: the lane's share of Σ r·q, which is
// non-negative and below 2³¹ (a lane sees at most 4 codes per 64 of the
// 65,535 dimensions).
__m512i lane_dots(__m512i signed_part, __m512i row_sums) {
  return _mm512_add_epi32(signed_part, _mm512_slli_epi32(row_sums, 7));
}

}  // namespace

void coded_dots_avx512_vnni(const std::uint8_t* query, const std::uint8_t* rows, std::size_t dims,
                            std::size_t count, std::uint32_t* out) {
  const std::size_t steps = (dims + 63) / 64;
  const std::size_t tail = dims % 64;
  const __mmask64 tail_mask = tail == 0 ? ~__mmask64{0} : (__mmask64{1} << tail) - 1;
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i ones = _mm512_set1_epi8(1);
  std::size_t i = 0;
  for (; i + ROWS_PER_STEP <= count; i += ROWS_PER_STEP) {
    const std::uint8_t* r = rows + i * dims;
    __m512i dot0 = _mm512_setzero_si512();
    __m512i dot1 = dot0, dot2 = dot0, dot3 = dot0;
    __m512i sum0 = dot0, sum1 = dot0, sum2 = dot0, sum3 = dot0;
    for (std::size_t s = 0; s < steps; ++s) {
      const __mmask64 mask = s + 1 == steps ? tail_mask : ~__mmask64{0};
      // A masked-out byte of a row is zero, so the query's flipped zero
      // beside it adds nothing.
      const __m512i q = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, query + s * 64), flip);
      const std::uint8_t* at = r + s * 64;
      const __m512i x0 = _mm512_maskz_loadu_epi8(mask, at);
      const __m512i x1 = _mm512_maskz_loadu_epi8(mask, at + dims);
      const __m512i x2 = _mm512_maskz_loadu_epi8(mask, at + 2 * dims);
      const __m512i x3 = _mm512_maskz_loadu_epi8(mask, at + 3 * dims);
      dot0 = _mm512_dpbusd_epi32(dot0, x0, q);
      dot1 = _mm512_dpbusd_epi32(dot1, x1, q);
      dot2 = _mm512_dpbusd_epi32(dot2, x2, q);
      dot3 = _mm512_dpbusd_epi32(dot3, x3, q);
      sum0 = _mm512_dpbusd_epi32(sum0, x0, ones);
      sum1 = _mm512_dpbusd_epi32(sum1, x1, ones);
      sum2 = _mm512_dpbusd_epi32(sum2, x2, ones);
      sum3 = _mm512_dpbusd_epi32(sum3, x3, ones);
    }
    const __m128i four = reduce_four(lane_dots(dot0, sum0), lane_dots(dot1, sum1),
                                     lane_dots(dot2, sum2), lane_dots(dot3, sum3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), four);
  }
  for (; i < count; ++i) {
    const std::uint8_t* r = rows + i * dims;
    __m512i dot = _mm512_setzero_si512();
    __m512i sum = dot;
    for (std::size_t s = 0; s < steps; ++s) {
      const __mmask64 mask = s + 1 == steps ? tail_mask : ~__mmask64{0};
      const __m512i q = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, query + s * 64), flip);
      const __m512i x = _mm512_maskz_loadu_epi8(mask, r + s * 64);
      dot = _mm512_dpbusd_epi32(dot, x, q);
      sum = _mm512_dpbusd_epi32(sum, x, ones);
    }
    const __m512i zero = _mm512_setzero_si512();
    const __m128i one = reduce_four(lane_dots(dot, sum), zero, zero, zero);
    out[i] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(one));
  }
}

}  // namespace quorvex::store::detail

#pragma GCC diagnostic pop
