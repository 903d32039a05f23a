#include "tessary/bitpacker/bp128.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace tessary::bp128 {
namespace {

using Block = std::array<std::uint32_t, BLOCK_LEN>;

Block random_block(std::mt19937_64& rng, std::uint32_t num_bits) {
  Block block{};
  const std::uint64_t mask = (std::uint64_t{1} << num_bits) - 1;
  for (auto& v : block) v = static_cast<std::uint32_t>(rng() & mask);
  // Make sure the top bit is used, so that the width is exactly num_bits.
  if (num_bits > 0) block[rng() % BLOCK_LEN] |= std::uint32_t{1} << (num_bits - 1);
  return block;
}

TEST(Bp128, WidthIsTheBitLengthOfTheOr) {
  Block block{};
  EXPECT_EQ(num_bits(block.data()), 0);
  block[77] = 1;
  EXPECT_EQ(num_bits(block.data()), 1);
  block[3] = 0x80000000u;
  EXPECT_EQ(num_bits(block.data()), 32);
  EXPECT_EQ(compressed_block_size(32), 512u);
}

// The lane layout by hand: width 1, only value 5 set. Value 5 is lane 1,
// its second value (k = 1): bit 1 of lane 1's word 0, which is bytes 4..8.
TEST(Bp128, LaneLayoutGolden) {
  Block block{};
  block[5] = 1;
  std::array<std::uint8_t, 16> out{};
  pack(block.data(), 1, out.data());
  std::array<std::uint8_t, 16> expected{};
  expected[4] = 0x02;
  EXPECT_EQ(out, expected);

  // Width 32: lane words are the values themselves, interleaved.
  Block ids{};
  for (std::uint32_t i = 0; i < BLOCK_LEN; ++i) ids[i] = 0x01020304u + i;
  std::vector<std::uint8_t> wide(compressed_block_size(32));
  pack(ids.data(), 32, wide.data());
  EXPECT_EQ(wide[0], 0x04);
  EXPECT_EQ(wide[3], 0x01);
  EXPECT_EQ(wide[4], 0x05);  // value 1 is lane 1's word 0
  EXPECT_EQ(wide[16], 0x08);  // value 4 is lane 0's word 1
}

TEST(Bp128, EveryWidthRoundTripsAndSimdEqualsScalar) {
  std::mt19937_64 rng(23);
  for (std::uint32_t w = 0; w <= 32; ++w) {
    for (int round = 0; round < 20; ++round) {
      const Block block = random_block(rng, w);
      ASSERT_EQ(num_bits(block.data()), w);
      std::vector<std::uint8_t> packed(compressed_block_size(w) + 1, 0xAB);
      scalar::pack(block.data(), w, packed.data());
      EXPECT_EQ(packed.back(), 0xAB) << "wrote past 16*w bytes at width " << w;

      Block out{};
      scalar::unpack(packed.data(), w, out.data());
      ASSERT_EQ(out, block) << "width " << w;

      const std::uint32_t base = static_cast<std::uint32_t>(rng());
      Block strict_ref{};
      Block plain_ref{};
      scalar::unpack_strict_delta(packed.data(), w, base, strict_ref.data());
      scalar::unpack_delta(packed.data(), w, base, plain_ref.data());
      std::uint32_t acc = base;
      for (std::size_t i = 0; i < BLOCK_LEN; ++i) {
        acc += block[i] + 1;
        ASSERT_EQ(strict_ref[i], acc);
      }

#if defined(TESSARY_HAVE_BP128_SSE2)
      std::vector<std::uint8_t> simd_packed(compressed_block_size(w) + 1, 0xAB);
      sse2::pack(block.data(), w, simd_packed.data());
      ASSERT_EQ(simd_packed, packed) << "width " << w;
      Block simd_out{};
      sse2::unpack(packed.data(), w, simd_out.data());
      ASSERT_EQ(simd_out, block) << "width " << w;
      sse2::unpack_strict_delta(packed.data(), w, base, simd_out.data());
      ASSERT_EQ(simd_out, strict_ref) << "width " << w;
      sse2::unpack_delta(packed.data(), w, base, simd_out.data());
      ASSERT_EQ(simd_out, plain_ref) << "width " << w;
#endif
    }
  }
}

// The first block of a list integrates from 2^32 - 1 so that its first
// value is the first delta itself.
TEST(Bp128, FirstBlockBaseGivesTheFirstDeltaItself) {
  Block deltas{};
  deltas[0] = 7;
  std::vector<std::uint8_t> packed(compressed_block_size(3));
  pack(deltas.data(), 3, packed.data());
  Block out{};
  unpack_strict_delta(packed.data(), 3, 0xFFFFFFFFu, out.data());
  EXPECT_EQ(out[0], 7u);
  EXPECT_EQ(out[1], 8u);
  EXPECT_EQ(out[127], 134u);
}

}  // namespace
}  // namespace tessary::bp128
