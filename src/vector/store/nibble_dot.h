// Dot products of one code vector with many rows of 4-bit codes, for the
// coarse first pass of the coded scan (coded_rows.cpp). A row of `half`
// bytes holds two codes per byte: byte j holds code j in its low four bits
// and code half + j in its high four bits. The query has 2·half byte codes
// in the same order (codes 0 .. half, then half .. 2·half), zero where the
// row has no value, so out[i] = Σ query[j]·code_j over the row's codes,
// exact (at most 2·half·255·15, below 2³¹ for half ≤ 32,768); and the
// selection of the rows whose bound from those products passes. Every
// variant gives the same values.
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

// Precondition: the processor has AVX-512F, AVX-512BW and AVX-512 VNNI.
void nibble_dots_avx512_vnni(const std::uint8_t* query, const std::uint8_t* rows, std::size_t half,
                             std::size_t count, std::uint32_t* out);

// The widest variant the processor runs, chosen once.
[[nodiscard]] NibbleDotsFn nibble_dots();

// The rows i of `count` whose terms[i] − scale·dots[i] < limit, in order,
// written to `out`; returns how many. Precondition: every terms[i] and
// scale·dots[i] lies in 0 .. 2³¹ − 1 (so their difference fits 32 bits).
using RowsBelowFn = std::size_t (*)(const std::uint32_t* dots, const std::int32_t* terms, std::size_t count,
                                    std::int32_t scale, std::int32_t limit, std::uint32_t* out);

std::size_t rows_below_portable(const std::uint32_t* dots, const std::int32_t* terms, std::size_t count,
                                std::int32_t scale, std::int32_t limit, std::uint32_t* out);

// Precondition: the processor has AVX-512F.
std::size_t rows_below_avx512(const std::uint32_t* dots, const std::int32_t* terms, std::size_t count,
                              std::int32_t scale, std::int32_t limit, std::uint32_t* out);

// The widest variant the processor runs, chosen once.
[[nodiscard]] RowsBelowFn rows_below();

}  // namespace quorvex::store::detail
