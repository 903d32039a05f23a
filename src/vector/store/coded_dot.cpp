/*
 * Multiplies a query's codes with each row's in plain integer code, and picks by processor
 * features between that loop and the AVX-512 kernels.
 */
#include "src/vector/store/coded_dot.h"

namespace quorvex::store::detail {

void coded_dots_portable(const std::uint8_t* query, const std::uint8_t* rows, std::size_t dims,
                         std::size_t count, std::uint32_t* out) {
  for (std::size_t i = 0; i < count; ++i, rows += dims) {
    std::uint32_t sum = 0;
    // With 65,535 dimensions all at 255 the sum is 4,261,413,375, just under 2³², so it cannot
    // wrap.
    for (std::size_t j = 0; j < dims; ++j) sum += std::uint32_t{query[j]} * rows[j];
    out[i] = sum;
  }
}

CodedDotsFn coded_dots() {
  static const CodedDotsFn chosen = [] {
    // Tested first because a processor with VNNI also passes the next test, which would hide this
    // kernel.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vnni")) {
      return &coded_dots_avx512_vnni;
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
      return &coded_dots_avx512;
    }
    return &coded_dots_portable;
  }();
  return chosen;
}

}  // namespace quorvex::store::detail
