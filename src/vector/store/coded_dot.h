// Dot products of one code vector with many, for the coded scan of a kept
// filter's matches (coded_rows.cpp): out[i] = Σ query[j]·rows[i·dims + j]
// over `dims` codes, exact (dims ≤ 65,535 keeps every sum below 2³²).
// The wide variant takes the whole block in one call, so the per-row cost
// is the arithmetic and one reduction, not a call and a spill of the lanes.
// Every variant gives the same values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvex::store::detail {

using CodedDotsFn = void (*)(const std::uint8_t* query, const std::uint8_t* rows, std::size_t dims,
                             std::size_t count, std::uint32_t* out);

void coded_dots_portable(const std::uint8_t* query, const std::uint8_t* rows, std::size_t dims,
                         std::size_t count, std::uint32_t* out);
// Precondition: the processor has AVX-512F and AVX-512BW.
void coded_dots_avx512(const std::uint8_t* query, const std::uint8_t* rows, std::size_t dims,
                       std::size_t count, std::uint32_t* out);

// Precondition: the processor has AVX-512F, AVX-512BW and AVX-512 VNNI.
void coded_dots_avx512_vnni(const std::uint8_t* query, const std::uint8_t* rows, std::size_t dims,
                            std::size_t count, std::uint32_t* out);

// The widest variant the processor runs, chosen once.
[[nodiscard]] CodedDotsFn coded_dots();

}  // namespace quorvex::store::detail
