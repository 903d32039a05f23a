// The AVX-512 4-bit dot products and the selection of rows by their bound
// (compiled with -mavx512f -mavx512bw). The
// unsigned-by-signed byte multiply takes the query's codes as the unsigned
// side and a row's 4-bit codes (0 .. 15, so also valid signed bytes) as the
// other: each 16-bit lane gains at most 2·255·15 from the low codes and as
// much from the high ones, 15,300, far from saturating. Four rows share each
// load of the query and one reduction of their lanes. Only intrinsics and
// plain integer code live here, so nothing of this file is inlined into code
// that runs on processors without these instructions.
// GCC 12 warns inside its own intrinsics, whose masked loads and lane
// unpacks start from a deliberately undefined register.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "src/vector/store/avx512_lanes.h"
#include "src/vector/store/nibble_dot.h"

namespace quorvex::store::detail {

namespace {

// The 32-bit lane sums of one row's step: low and high codes multiplied by
// their halves of the query, pairs of 16-bit products added into 32 bits.
__m512i step_dots(__m512i row, __m512i query_low, __m512i query_high) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i low = _mm512_and_si512(row, nibble);
  const __m512i high = _mm512_and_si512(_mm512_srli_epi16(row, 4), nibble);
  const __m512i pairs =
      _mm512_add_epi16(_mm512_maddubs_epi16(query_low, low), _mm512_maddubs_epi16(query_high, high));
  return _mm512_madd_epi16(pairs, _mm512_set1_epi16(1));
}

}  // namespace

void nibble_dots_avx512(const std::uint8_t* query, const std::uint8_t* rows, std::size_t half,
                        std::size_t count, std::uint32_t* out) {
  nibble_dots_by_steps(query, rows, half, count, out, [](__m512i sums, __m512i row, __m512i low, __m512i high) {
    return _mm512_add_epi32(sums, step_dots(row, low, high));
  });
}

std::size_t rows_below_avx512(const std::uint32_t* dots, const std::int32_t* terms, std::size_t count,
                              std::int32_t scale, std::int32_t limit, std::uint32_t* out) {
  const __m512i scales = _mm512_set1_epi32(scale);
  const __m512i limits = _mm512_set1_epi32(limit);
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  std::size_t found = 0;
  for (std::size_t i = 0; i < count; i += 16) {
    const std::size_t left = count - i;
    const __mmask16 mask = left >= 16 ? __mmask16{0xFFFF} : static_cast<__mmask16>((1u << left) - 1);
    const __m512i d = _mm512_maskz_loadu_epi32(mask, dots + i);
    const __m512i t = _mm512_maskz_loadu_epi32(mask, terms + i);
    const __mmask16 below =
        _mm512_mask_cmplt_epi32_mask(mask, _mm512_sub_epi32(t, _mm512_mullo_epi32(scales, d)), limits);
    const __m512i rows = _mm512_add_epi32(lanes, _mm512_set1_epi32(static_cast<std::int32_t>(i)));
    _mm512_mask_compressstoreu_epi32(out + found, below, rows);
    found += static_cast<std::size_t>(__builtin_popcount(below));
  }
  return found;
}

}  // namespace quorvex::store::detail

#pragma GCC diagnostic pop
