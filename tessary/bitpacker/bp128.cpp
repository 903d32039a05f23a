/*
 * Packs and unpacks blocks of 128 u32 values one lane at a time, and picks at compile time which
 * kernels back the public functions. Packing gathers a lane's values in a 64-bit accumulator and
 * stores each 32-bit word as it fills; unpacking computes every value's bit position directly. The
 * delta variants unpack first, then turn the deltas into running sums in the same output buffer.
 * No state outlives a call, so the width is not stored in the block and the reader must pass the
 * one used to pack.
 */
#include "tessary/bitpacker/bp128.h"

#include <bit>
#include <cstring>

namespace tessary::bp128 {

namespace {

constexpr std::size_t LANES = 4;
constexpr std::size_t PER_LANE = BLOCK_LEN / LANES;

// A mask of the low `num_bits` bits, written without a 32-bit shift.
constexpr std::uint32_t low_mask(std::uint32_t num_bits) noexcept {
  // Width 32 gives 2^32 - 1, all ones after the cast; width 0 gives 0.
  return static_cast<std::uint32_t>((std::uint64_t{1} << num_bits) - 1);
}

// Building the word from single bytes gives the same value on any byte order and needs no
// alignment. Word 1 of lane 2 starts at byte 4 * (1 * 4 + 2) = 24.
std::uint32_t load_word(const std::uint8_t* in, std::size_t lane_word, std::size_t lane) noexcept {
  std::uint8_t bytes[4];
  std::memcpy(bytes, in + 4 * (lane_word * LANES + lane), 4);
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void store_word(std::uint8_t* out, std::size_t lane_word, std::size_t lane, std::uint32_t value) noexcept {
  std::uint8_t* p = out + 4 * (lane_word * LANES + lane);
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
  p[2] = static_cast<std::uint8_t>(value >> 16);
  p[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace

std::uint8_t num_bits(const std::uint32_t* in) noexcept {
  std::uint32_t acc = 0;
  // The OR has the same top bit as the largest value, so no maximum is tracked: 5 | 8 = 13 needs 4
  // bits, as 8 does.
  for (std::size_t i = 0; i < BLOCK_LEN; ++i) acc |= in[i];
  return static_cast<std::uint8_t>(std::bit_width(acc));
}

namespace scalar {

void pack(const std::uint32_t* in, std::uint32_t num_bits, std::uint8_t* out) noexcept {
  if (num_bits == 0) return;
  for (std::size_t lane = 0; lane < LANES; ++lane) {
    // Bits are gathered in 64 bits so that no shift reaches the width.
    std::uint64_t acc = 0;
    std::uint32_t acc_bits = 0;
    std::size_t word = 0;
    for (std::size_t k = 0; k < PER_LANE; ++k) {
      // The mask keeps an oversized value from spilling into its neighbours' bits. At most 31 bits
      // are pending here, so the sum stays within 63.
      acc |= static_cast<std::uint64_t>(in[k * LANES + lane] & low_mask(num_bits)) << acc_bits;
      acc_bits += num_bits;
      if (acc_bits >= 32) {
        store_word(out, word++, lane, static_cast<std::uint32_t>(acc));
        // Keeps the high part of a straddling value: at width 5, value 6 fills bits 30..34, so 3
        // bits carry over. A lane ends after exactly 32 * num_bits bits, so nothing is left to
        // flush.
        acc >>= 32;
        acc_bits -= 32;
      }
    }
  }
}

void unpack(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t* out) noexcept {
  if (num_bits == 0) {
    // A width 0 block has no bytes, so the zeros are written without touching `in`.
    std::memset(out, 0, BLOCK_LEN * sizeof(std::uint32_t));
    return;
  }
  const std::uint32_t mask = low_mask(num_bits);
  for (std::size_t lane = 0; lane < LANES; ++lane) {
    for (std::size_t k = 0; k < PER_LANE; ++k) {
      const std::size_t bit = k * num_bits;
      const std::size_t word = bit / 32;
      const std::uint32_t shift = bit % 32;
      std::uint64_t v = load_word(in, word, lane) >> shift;
      // Reads the next word only when the value straddles. The lane's last value ends exactly on a
      // word boundary, so this never reads past the block.
      if (shift + num_bits > 32) v |= static_cast<std::uint64_t>(load_word(in, word + 1, lane)) << (32 - shift);
      out[k * LANES + lane] = static_cast<std::uint32_t>(v) & mask;
    }
  }
}

void unpack_strict_delta(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t base,
                         std::uint32_t* out) noexcept {
  unpack(in, num_bits, out);
  std::uint32_t acc = base;
  for (std::size_t i = 0; i < BLOCK_LEN; ++i) {
    // The extra 1 means a stored 0 is a step of one: base 10 with deltas 0, 2 gives 11, 14.
    acc += out[i] + 1;
    out[i] = acc;
  }
}

void unpack_delta(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t base, std::uint32_t* out) noexcept {
  unpack(in, num_bits, out);
  std::uint32_t acc = base;
  for (std::size_t i = 0; i < BLOCK_LEN; ++i) {
    acc += out[i];
    out[i] = acc;
  }
}

}  // namespace scalar

#if defined(TESSARY_HAVE_BP128_SSE2)
void pack(const std::uint32_t* in, std::uint32_t num_bits, std::uint8_t* out) noexcept {
  sse2::pack(in, num_bits, out);
}
void unpack(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t* out) noexcept {
  sse2::unpack(in, num_bits, out);
}
void unpack_strict_delta(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t base,
                         std::uint32_t* out) noexcept {
  sse2::unpack_strict_delta(in, num_bits, base, out);
}
void unpack_delta(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t base, std::uint32_t* out) noexcept {
  sse2::unpack_delta(in, num_bits, base, out);
}
#else
void pack(const std::uint32_t* in, std::uint32_t num_bits, std::uint8_t* out) noexcept {
  scalar::pack(in, num_bits, out);
}
void unpack(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t* out) noexcept {
  scalar::unpack(in, num_bits, out);
}
void unpack_strict_delta(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t base,
                         std::uint32_t* out) noexcept {
  scalar::unpack_strict_delta(in, num_bits, base, out);
}
void unpack_delta(const std::uint8_t* in, std::uint32_t num_bits, std::uint32_t base, std::uint32_t* out) noexcept {
  scalar::unpack_delta(in, num_bits, base, out);
}
#endif

}  // namespace tessary::bp128
