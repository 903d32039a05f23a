// Kernels of `BitUnpacker::get_ids_for_value_range` (internal).
//
// Range filters: each filter walks `values[0..n)` in place: for every i whose value lies in
// [lower, upper] it writes `row_start + i` at the next output slot, starting
// at slot 0, and returns the number of slots written. The output never
// overtakes the input, so the same buffer holds both. Pure; no allocation.
//
// Block decoding: `unpack_blocks32_avx2` decodes `num_blocks` consecutive
// 32-value blocks of `num_bits` (1..32) bits from `in` (each block 4*num_bits
// bytes, the first starting on a byte boundary) into `out`. It loads 32
// bytes at a time, so the caller must guarantee that
// (4*num_blocks - 1)*num_bits + 32 bytes are readable from `in`.
//
// The AVX2 kernels live in their own translation unit compiled with -mavx2
// and may only be called after `__builtin_cpu_supports("avx2")` said yes;
// the scalar filter and the scalar block decoder are their test oracles. This header includes nothing but
// <cstddef>/<cstdint>, so no inline code is shared with the -mavx2 unit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessary::bitpacker_detail {

std::size_t filter_vec_scalar(std::uint32_t lower, std::uint32_t upper, std::uint32_t row_start,
                              std::uint32_t* values, std::size_t n) noexcept;

#if defined(__x86_64__) || defined(__i386__)
#define TESSARY_HAVE_AVX2_FILTER 1
std::size_t filter_vec_avx2(std::uint32_t lower, std::uint32_t upper, std::uint32_t row_start,
                            std::uint32_t* values, std::size_t n) noexcept;
void unpack_blocks32_avx2(unsigned num_bits, const std::uint8_t* in, std::size_t num_blocks,
                          std::uint32_t* out) noexcept;
#endif

}  // namespace tessary::bitpacker_detail
