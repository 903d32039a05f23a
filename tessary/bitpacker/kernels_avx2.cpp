// Compiled with -mavx2; called only once the processor is known to support it.
#include <immintrin.h>

#include "tessary/bitpacker/kernels.h"

namespace tessary::bitpacker_detail {
namespace {

// For every 8-bit lane mask, the lane numbers of the set bits in ascending
// order, so that a permute moves the matching lanes to the front.
struct LaneOrders {
  alignas(32) std::uint32_t order[256][8];
};

constexpr LaneOrders make_lane_orders() {
  LaneOrders t{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned k = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if ((mask >> lane) & 1u) t.order[mask][k++] = lane;
    }
    for (; k < 8; ++k) t.order[mask][k] = 0;
  }
  return t;
}

constexpr LaneOrders LANE_ORDERS = make_lane_orders();

}  // namespace

std::size_t filter_vec_avx2(std::uint32_t lower, std::uint32_t upper, std::uint32_t row_start,
                            std::uint32_t* values, std::size_t n) noexcept {
  // AVX2 compares only signed 32-bit lanes; flipping the top bit of both
  // sides turns the unsigned order into the signed one.
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i lo = _mm256_set1_epi32(static_cast<int>(lower ^ 0x80000000u));
  const __m256i hi = _mm256_set1_epi32(static_cast<int>(upper ^ 0x80000000u));
  const __m256i step = _mm256_set1_epi32(8);
  __m256i rows = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(row_start)),
                                  _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  std::size_t out = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i)), flip);
    const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(lo, v), _mm256_cmpgt_epi32(v, hi));
    const unsigned keep = ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(outside))) & 0xFFu;
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(LANE_ORDERS.order[keep]));
    // Writes 8 lanes at `out` <= i: only slots already loaded are overwritten.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(values + out), _mm256_permutevar8x32_epi32(rows, order));
    out += static_cast<std::size_t>(__builtin_popcount(keep));
    rows = _mm256_add_epi32(rows, step);
  }
  for (; i < n; ++i) {
    const std::uint32_t v = values[i];
    values[out] = row_start + static_cast<std::uint32_t>(i);
    if (lower <= v && v <= upper) ++out;
  }
  return out;
}

void unpack_blocks32_avx2(unsigned num_bits, const std::uint8_t* in, std::size_t num_blocks,
                          std::uint32_t* out) noexcept {
  // Eight values of b bits take exactly b bytes, so every group of eight
  // starts on a byte boundary. Lane j of a group starts at bit j*b: it is
  // word j*b/32 of the group shifted right by j*b%32, completed by the next
  // word shifted left when it straddles the two (a left shift by 32 gives 0).
  alignas(32) std::int32_t lo_index[8];
  alignas(32) std::int32_t hi_index[8];
  alignas(32) std::int32_t lo_shift[8];
  alignas(32) std::int32_t hi_shift[8];
  for (unsigned j = 0; j < 8; ++j) {
    const unsigned bit = j * num_bits;
    const unsigned word = bit / 32;
    lo_index[j] = static_cast<std::int32_t>(word);
    hi_index[j] = static_cast<std::int32_t>(word + 1 < 8 ? word + 1 : 7);
    lo_shift[j] = static_cast<std::int32_t>(bit % 32);
    hi_shift[j] = static_cast<std::int32_t>(32 - bit % 32);
  }
  const __m256i lo_idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo_index));
  const __m256i hi_idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi_index));
  const __m256i lo_sh = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo_shift));
  const __m256i hi_sh = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi_shift));
  const __m256i mask = _mm256_set1_epi32(
      static_cast<int>(num_bits == 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << num_bits) - 1));
  const std::size_t num_groups = num_blocks * 4;
  for (std::size_t g = 0; g < num_groups; ++g) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + g * num_bits));
    const __m256i lo = _mm256_srlv_epi32(_mm256_permutevar8x32_epi32(v, lo_idx), lo_sh);
    const __m256i hi = _mm256_sllv_epi32(_mm256_permutevar8x32_epi32(v, hi_idx), hi_sh);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * g), _mm256_and_si256(_mm256_or_si256(lo, hi), mask));
  }
}

}  // namespace tessary::bitpacker_detail
