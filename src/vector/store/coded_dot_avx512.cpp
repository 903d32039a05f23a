// The AVX-512 coded dot products (compiled with -mavx512f -mavx512bw): 64
// codes per step, a masked load for a partial last step, one reduction per
// row. Only intrinsics and plain integer
// code live here, so nothing of this file is inlined into code that runs
// on processors without these instructions.
// GCC 12 warns inside its own lane-reduction intrinsic, whose masked
// extract takes a deliberately undefined source.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "src/vector/store/coded_dot.h"

namespace quorvex::store::detail {

void coded_dots_avx512(const std::uint8_t* query, const std::uint8_t* rows, std::size_t dims,
                       std::size_t count, std::uint32_t* out) {
  const __m512i low_bytes = _mm512_set1_epi16(0x00FF);
  const std::size_t steps = (dims + 63) / 64;
  const std::size_t tail = dims % 64;
  const __mmask64 tail_mask = tail == 0 ? ~__mmask64{0} : (__mmask64{1} << tail) - 1;
  for (std::size_t i = 0; i < count; ++i, rows += dims) {
    __m512i acc = _mm512_setzero_si512();
    for (std::size_t s = 0; s < steps; ++s) {
      const __mmask64 mask = s + 1 == steps ? tail_mask : ~__mmask64{0};
      const __m512i q = _mm512_maskz_loadu_epi8(mask, query + s * 64);
      const __m512i r = _mm512_maskz_loadu_epi8(mask, rows + s * 64);
      // Each 32-bit lane gains at most 4·255² per step and fits.
      acc = _mm512_add_epi32(
          acc, _mm512_madd_epi16(_mm512_and_si512(r, low_bytes), _mm512_and_si512(q, low_bytes)));
      acc = _mm512_add_epi32(acc, _mm512_madd_epi16(_mm512_srli_epi16(r, 8), _mm512_srli_epi16(q, 8)));
    }
    out[i] = static_cast<std::uint32_t>(_mm512_reduce_add_epi32(acc));
  }
}

}  // namespace quorvex::store::detail

#pragma GCC diagnostic pop
