// Bit packing of 128-value blocks in the 4-lane layout of the postings and
// positions files.
//
// 128 u32 values packed with width w (0..32) take exactly 16*w bytes. Value i
// belongs to lane i%4; each lane is its own little-endian bit string of w
// 32-bit words in which the lane's k-th value occupies bits k*w .. k*w+w-1.
// The output interleaves the lanes word by word: word 0 of lanes 0..3, then
// word 1 of lanes 0..3, and so on, each word little-endian. Byte layout:
// docs/format/tessary_postings.md.
//
// The functions of `bp128` use SSE2 on x86-64 (part of the baseline, so no
// run-time dispatch and no -m flag) and the scalar reference elsewhere;
// `bp128::scalar` is always built and is the SSE2 kernels' test oracle.
//
// Preconditions (caller bugs, not checked): `in`/`out` hold 128 values or
// 16*w bytes as the function says, w <= 32, and every packed value fits in w
// bits. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessary::bp128 {

inline constexpr std::size_t BLOCK_LEN = 128;

// The number of bytes a block of width `num_bits` takes.
[[nodiscard]] constexpr std::size_t compressed_block_size(std::uint32_t num_bits) noexcept {
  return 16 * static_cast<std::size_t>(num_bits);
}

// The bit length of the bitwise OR of the 128 values (0 when all are 0).
[[nodiscard]] std::uint8_t num_bits(const std::uint32_t* in) noexcept;

// Writes 16*w bytes.
void pack(const std::uint32_t* in, std::uint32_t num_bits, std::uint8_t* out) noexcept;
// Reads 16*w bytes into 128 values.
void unpack(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t* out) noexcept;
// Unpacks deltas d and integrates them: out[i] = base + sum over j <= i of
// (d[j] + 1), in wrapping u32 arithmetic. A strict-delta block that follows
// document `prev` uses base = prev; the first block of a list uses
// base = 2^32 - 1, so its first value is d[0] itself.
void unpack_strict_delta(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t base,
                         std::uint32_t* out) noexcept;
// out[i] = base + sum over j <= i of d[j] (blocks written without the strict
// flag).
void unpack_delta(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t base, std::uint32_t* out) noexcept;

namespace scalar {
void pack(const std::uint32_t* in, std::uint32_t num_bits, std::uint8_t* out) noexcept;
void unpack(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t* out) noexcept;
void unpack_strict_delta(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t base,
                         std::uint32_t* out) noexcept;
void unpack_delta(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t base, std::uint32_t* out) noexcept;
}  // namespace scalar

#if defined(__SSE2__)
#define TESSARY_HAVE_BP128_SSE2 1
namespace sse2 {
void pack(const std::uint32_t* in, std::uint32_t num_bits, std::uint8_t* out) noexcept;
void unpack(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t* out) noexcept;
void unpack_strict_delta(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t base,
                         std::uint32_t* out) noexcept;
void unpack_delta(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t base, std::uint32_t* out) noexcept;
}  // namespace sse2
#endif

}  // namespace tessary::bp128
