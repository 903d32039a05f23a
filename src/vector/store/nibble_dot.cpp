#include "src/vector/store/nibble_dot.h"

namespace quorvex::store::detail {

void nibble_dots_portable(const std::uint8_t* query, const std::uint8_t* rows, std::size_t half,
                          std::size_t count, std::uint32_t* out) {
  for (std::size_t i = 0; i < count; ++i, rows += half) {
    std::uint32_t sum = 0;
    for (std::size_t j = 0; j < half; ++j) {
      sum += std::uint32_t{query[j]} * (rows[j] & 0x0Fu) + std::uint32_t{query[half + j]} * (rows[j] >> 4);
    }
    out[i] = sum;
  }
}

NibbleDotsFn nibble_dots() {
  static const NibbleDotsFn chosen = [] {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
      return &nibble_dots_avx512;
    }
    return &nibble_dots_portable;
  }();
  return chosen;
}

}  // namespace quorvex::store::detail
