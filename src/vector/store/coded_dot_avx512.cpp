// The AVX-512 coded dot products (compiled with -mavx512f -mavx512bw): 64
// codes per step, a masked load for a partial last step, one reduction per
// row. Only intrinsics and plain integer
// code live here, so nothing of this file is inlined into code that runs
// on processors without these instructions.
// GCC 12 warns inside its own intrinsics, whose masked loads take a
// deliberately undefined source.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "src/vector/store/coded_dot.h"

namespace quorvex::store::detail {

namespace {

// The sum of the 16 lanes, which may exceed 2³¹ (up to 65,535 · 255²): added
// as vectors, which wrap, and read as unsigned. The library's reduction adds
// its last lanes as signed ints, which overflows there.
std::uint32_t lane_total(__m512i v) {
  const __m256i half = _mm256_add_epi32(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(x));
}

}  // namespace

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
    out[i] = lane_total(acc);
  }
}

}  // namespace quorvex::store::detail

#pragma GCC diagnostic pop
