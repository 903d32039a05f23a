// The AVX-512 code dot product (compiled with -mavx512f -mavx512bw): the
// widening of int_dot_avx2.cpp on 512-bit registers, 64 codes per step, and
// a masked load for the last partial step. All sums wrap modulo 2³² exactly
// like the portable loop.
//
// Only intrinsics and plain integer code live here, for the reason given in
// int_dot_avx2.cpp.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "src/compression/int_dot.h"

namespace quorvex::compression::detail {
namespace {

// Pairwise products of 64 codes summed into sixteen 32-bit lanes; each lane
// is at most 4·255² and fits.
inline __m512i products(__m512i va, __m512i vb) {
  const __m512i low_bytes = _mm512_set1_epi16(0x00FF);
  const __m512i even =
      _mm512_madd_epi16(_mm512_and_si512(va, low_bytes), _mm512_and_si512(vb, low_bytes));
  const __m512i odd = _mm512_madd_epi16(_mm512_srli_epi16(va, 8), _mm512_srli_epi16(vb, 8));
  return _mm512_add_epi32(even, odd);
}

inline __m512i load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }

}  // namespace

std::uint32_t int_dot_product_avx512(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  __m512i acc = _mm512_setzero_si512();
  __m512i acc2 = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    acc = _mm512_add_epi32(acc, products(load(a + i), load(b + i)));
    acc2 = _mm512_add_epi32(acc2, products(load(a + i + 64), load(b + i + 64)));
  }
  if (i + 64 <= n) {
    acc = _mm512_add_epi32(acc, products(load(a + i), load(b + i)));
    i += 64;
  }
  if (i < n) {
    // Fewer than 64 codes remain: masked-off bytes load as zero and add
    // nothing, and nothing past the end is touched.
    const __mmask64 mask = (std::uint64_t{1} << (n - i)) - 1;
    acc2 = _mm512_add_epi32(
        acc2, products(_mm512_maskz_loadu_epi8(mask, a + i), _mm512_maskz_loadu_epi8(mask, b + i)));
  }
  acc = _mm512_add_epi32(acc, acc2);
  alignas(64) std::uint32_t lanes[16];
  _mm512_store_si512(lanes, acc);
  std::uint32_t sum = 0;
  for (std::uint32_t lane : lanes) sum += lane;
  return sum;
}

}  // namespace quorvex::compression::detail
