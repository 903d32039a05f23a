// The AVX2 code dot product (compiled with -mavx2): bytes widened to 16 bits,
// pairwise products summed into 32-bit lanes, 32 codes per step. All sums
// wrap modulo 2³² exactly like the portable loop.
//
// Only intrinsics and plain integer code live here: an inline library
// function instantiated in this file could be emitted out of line with AVX2
// instructions and picked by the linker for callers on other processors.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "src/compression/int_dot.h"

namespace quorvex::compression::detail {

std::uint32_t int_dot_product_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i a_lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(va));
    const __m256i a_hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(va, 1));
    const __m256i b_lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(vb));
    const __m256i b_hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(vb, 1));
    // Each pair sum is at most 2·255² and fits a signed 32-bit lane.
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a_lo, b_lo));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a_hi, b_hi));
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  std::uint32_t sum = 0;
  for (std::uint32_t lane : lanes) sum += lane;
  for (; i < n; ++i) sum += std::uint32_t{a[i]} * std::uint32_t{b[i]};
  return sum;
}

}  // namespace quorvex::compression::detail
