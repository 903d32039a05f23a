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

#include "src/vector/store/avx512_lanes.h"
#include "src/vector/store/nibble_dot.h"

namespace quorvex::store::detail {

namespace {

// `sums` plus the 32-bit lane sums of one row's step: low and high codes
// multiplied by their halves of the query.
__m512i add_step_dots(__m512i sums, __m512i row, __m512i query_low, __m512i query_high) {
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i low = _mm512_and_si512(row, nibble);
  const __m512i high = _mm512_and_si512(_mm512_srli_epi16(row, 4), nibble);
  return _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(sums, query_low, low), query_high, high);
}

}  // namespace

void nibble_dots_avx512_vnni(const std::uint8_t* query, const std::uint8_t* rows, std::size_t half,
                             std::size_t count, std::uint32_t* out) {
  nibble_dots_by_steps(query, rows, half, count, out, [](__m512i sums, __m512i row, __m512i low, __m512i high) {
    return add_step_dots(sums, row, low, high);
  });
}

}  // namespace quorvex::store::detail

#pragma GCC diagnostic pop
