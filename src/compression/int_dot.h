// Internal: the vector code dot products behind ScalarParams::int_dot_product.
// Preconditions: the processor has the variant's instruction set (AVX2, or
// AVX-512F with AVX-512BW); a and b address n bytes each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex::compression::detail {

std::uint32_t int_dot_product_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
std::uint32_t int_dot_product_avx512(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

}  // namespace quorvex::compression::detail
