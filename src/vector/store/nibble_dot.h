// Dot products of one code vector with many rows of 4-bit codes, for the
// coarse first pass of the coded scan (coded_rows.cpp). A row of `half`
// bytes holds two codes per byte: byte j holds code j in its low four bits
// and code half + j in its high four bits. The query has 2·half byte codes
// in the same order (codes 0 .. half, then half .. 2·half), zero where the
// row has no value, so out[i] = Σ query[j]·code_j over the row's codes,
// exact (at most 2·half·255·15, below 2³¹ for half ≤ 32,768). Every variant
// gives the same values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex::store::detail {

using NibbleDotsFn = void (*)(const std::uint8_t* query, const std::uint8_t* rows, std::size_t half,
                              std::size_t count, std::uint32_t* out);

void nibble_dots_portable(const std::uint8_t* query, const std::uint8_t* rows, std::size_t half,
                          std::size_t count, std::uint32_t* out);

// Precondition: the processor has AVX-512F and AVX-512BW.
void nibble_dots_avx512(const std::uint8_t* query, const std::uint8_t* rows, std::size_t half,
                        std::size_t count, std::uint32_t* out);

// The widest variant the processor runs, chosen once.
[[nodiscard]] NibbleDotsFn nibble_dots();

}  // namespace quorvex::store::detail
