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
  // Even and odd bytes of each 16-bit lane are widened in place with a mask
  // and a shift, which keeps the loop off the shuffle port; the products are
  // then summed pairwise into 32-bit lanes. Two accumulators over 64 codes
  // per step hide the add latency.
  const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
  auto products = [&](std::size_t at) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + at));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + at));
    // Each pair sum is at most 2·255² and fits a signed 32-bit lane.
    const __m256i even =
        _mm256_madd_epi16(_mm256_and_si256(va, low_bytes), _mm256_and_si256(vb, low_bytes));
    const __m256i odd = _mm256_madd_epi16(_mm256_srli_epi16(va, 8), _mm256_srli_epi16(vb, 8));
    return _mm256_add_epi32(even, odd);
  };
  __m256i acc2 = _mm256_setzero_si256();
  for (; i + 64 <= n; i += 64) {
    acc = _mm256_add_epi32(acc, products(i));
    acc2 = _mm256_add_epi32(acc2, products(i + 32));
  }
  if (i + 32 <= n) {
    acc = _mm256_add_epi32(acc, products(i));
    i += 32;
  }
  acc = _mm256_add_epi32(acc, acc2);
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  std::uint32_t sum = 0;
  for (std::uint32_t lane : lanes) sum += lane;
  for (; i < n; ++i) sum += std::uint32_t{a[i]} * std::uint32_t{b[i]};
  return sum;
}

}  // namespace quorvex::compression::detail
