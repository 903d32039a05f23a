// Internal: the AVX2 code dot product behind ScalarParams::int_dot_product.
// Precondition: the processor has AVX2; a and b address n bytes each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex::compression::detail {

std::uint32_t int_dot_product_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

}  // namespace quorvex::compression::detail
