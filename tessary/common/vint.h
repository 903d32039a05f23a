// The engine's variable-length integers.
//
// Little-endian groups of 7 bits, least significant first. Unlike LEB128 the
// high bit marks the LAST byte of a number, not a continuation: 0 is 0x80,
// 300 is 0x2C 0x82, 2^64 - 1 is nine 0x7F bytes then 0x81. A u64 takes 1 to
// 10 bytes, a u128 1 to 19, the u32 form 1 to 5. Byte layout:
// docs/format/tessary_binary_encodings.md.
//
// Thread safety: stateless functions over caller-owned buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tessary {

inline constexpr std::size_t VINT_MAX_LEN_U64 = 10;
inline constexpr std::size_t VINT_MAX_LEN_U32 = 5;
inline constexpr std::size_t VINT_MAX_LEN_U128 = 19;

// Encoding of u64 values. `serialize_into` writes the encoding at the front
// of `buffer` and returns its length (1 to 10).
std::size_t vint_serialize_into(std::uint64_t value, std::array<std::uint8_t, VINT_MAX_LEN_U64>& buffer) noexcept;
// Appends the encoding of `value` to `out`.
void vint_serialize_into_vec(std::uint64_t value, std::vector<std::uint8_t>& out);
// The encoded length of `value` (1 to 10).
[[nodiscard]] std::size_t vint_encoded_len(std::uint64_t value) noexcept;

// The u32 form, used where writers work on raw memory (postings recorders,
// the document store's skip index). Writes 1 to 5 bytes at the front of
// `buffer` and returns them.
std::span<const std::uint8_t> serialize_vint_u32(std::uint32_t value,
                                                 std::array<std::uint8_t, 8>& buffer) noexcept;

// Appends the u32-form encodings of `values`, in order, to `out`, growing
// `out` once for the run rather than once per number.
void append_vint_u32s(std::span<const std::uint32_t> values, std::vector<std::uint8_t>& out);

// Length of the u32-form number at the front of `bytes`: the position of the
// first byte with bit 7 set among the first 5, plus one. No such byte is
// corrupted data and a caller bug here: throws InvariantViolation "Corrupted
// data. Invalid VInt 32" without reading past `bytes`.
[[nodiscard]] std::size_t vint_len(std::span<const std::uint8_t> bytes);
// Decodes the u32-form number at the front of `bytes` without advancing;
// returns (value, length). Bits beyond 32 are dropped. Throws as `vint_len`.
[[nodiscard]] std::pair<std::uint32_t, std::size_t> read_u32_vint_no_advance(
    std::span<const std::uint8_t> bytes);
// Decodes the u32-form number at the front of `bytes` and advances past it.
// Throws as `vint_len`.
std::uint32_t read_u32_vint(std::span<const std::uint8_t>& bytes);

}  // namespace tessary
