/*
 * Holds the plain C++ versions of the two kernels and picks, by the processor's features, which
 * version callers get.
 */
#include "src/vector/store/nibble_dot.h"

namespace quorvex::store::detail {

void nibble_dots_portable(const std::uint8_t* query, const std::uint8_t* rows, std::size_t half,
                          std::size_t count, std::uint32_t* out) {
  for (std::size_t i = 0; i < count; ++i, rows += half) {
    std::uint32_t sum = 0;
    for (std::size_t j = 0; j < half; ++j) {
      // With row byte 0x52, query[j] = 10 and query[half + j] = 3, this adds 10·2 + 3·5 = 35.
      sum += std::uint32_t{query[j]} * (rows[j] & 0x0Fu) + std::uint32_t{query[half + j]} * (rows[j] >> 4);
    }
    out[i] = sum;
  }
}

std::size_t rows_below_portable(const std::uint32_t* dots, const std::int32_t* terms, std::size_t count,
                                std::int32_t scale, std::int32_t limit, std::uint32_t* out) {
  std::size_t found = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Written for every row, but kept only if `found` then advances; this avoids a branch, and
    // `out` needs room for `count` entries.
    out[found] = static_cast<std::uint32_t>(i);
    found += terms[i] - scale * static_cast<std::int32_t>(dots[i]) < limit ? 1 : 0;
  }
  return found;
}

RowsBelowFn rows_below() {
  // A function-local static is initialised once, even when several threads call first.
  static const RowsBelowFn chosen = [] {
    if (__builtin_cpu_supports("avx512f")) return &rows_below_avx512;
    return &rows_below_portable;
  }();
  return chosen;
}

NibbleDotsFn nibble_dots() {
  static const NibbleDotsFn chosen = [] {
    // Both features are required, as the AVX-512 variants also work on byte and 16-bit lanes.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
      if (__builtin_cpu_supports("avx512vnni")) return &nibble_dots_avx512_vnni;
      return &nibble_dots_avx512;
    }
    return &nibble_dots_portable;
  }();
  return chosen;
}

}  // namespace quorvex::store::detail
