/*
 * Pins the random number chain from bottom to top: the ChaCha block function, the key expansion
 * and word stream built on it, and the normal values drawn from that stream. Most tests compare
 * exact bits, because each layer consumes the output of the one below and a single changed word
 * would shift what follows. The last test is statistical and covers a branch that the short exact
 * runs do not reach.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "src/vector/muvera/chacha_rng.h"
#include "src/vector/muvera/ziggurat.h"

namespace quorvex::muvera {
namespace {

std::string key_hex(const std::array<std::uint32_t, 8>& key) {
  std::string out;
  char buf[3];
  for (std::uint32_t word : key) {
    for (int byte = 0; byte < 4; ++byte) {
      // Bytes go out lowest first, so the word 0x7ba18fa4 prints as a48fa17b. The buffer holds two
      // digits and the terminating zero.
      std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>((word >> (8 * byte)) & 0xFF));
      out += buf;
    }
  }
  return out;
}

TEST(ChaChaCore, TwentyRoundsMatchThePublishedBlockVector) {
  // Key 00 01 .. 1f, block counter 1, nonce 00000009 0000004a 00000000.
  std::array<std::uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint32_t b = 4 * i;
    // Key bytes are packed little-endian: i = 0 gives 0x03020100.
    input[4 + i] = b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24;
  }
  input[12] = 1;
  // The nonce bytes 00 00 00 09 read as a little-endian word give 0x09000000.
  input[13] = 0x09000000;
  input[14] = 0x4a000000;
  input[15] = 0;
  const std::array<std::uint32_t, 16> expected = {
      0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
      0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
      0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(chacha_block(input, 20), expected);
}

TEST(ChaChaRng, SeedFortyTwoGoldens) {
  EXPECT_EQ(key_hex(pcg32_expand_key(42)),
            "a48fa17b58323d0aeab8a1cc690114b82b8cc87518b4f7548d446ea1e4df20f2");
  ChaChaRng rng(42);
  EXPECT_EQ(rng.next_u64(), 0x86cc7763222724a2ULL);
  EXPECT_EQ(rng.next_u64(), 0x8af00a133fad517dULL);
}

TEST(ChaChaRng, SixtyFourBitDrawsSpanBlockBoundaries) {
  // 32-bit and 64-bit reads see the same word stream, low word first, also
  // when a draw starts at the last word of a block.
  ChaChaRng words(7);
  ChaChaRng mixed(7);
  std::array<std::uint32_t, 40> stream{};
  for (auto& w : stream) w = words.next_u32();
  // Fifteen reads leave only word 15 of the first 16-word block, so the next 64-bit draw takes its
  // low half from there and its high half from word 16, in the next block.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(mixed.next_u32(), stream[i]);
  const std::uint64_t across = mixed.next_u64();
  EXPECT_EQ(across, std::uint64_t{stream[16]} << 32 | stream[15]);
  EXPECT_EQ(mixed.next_u64(), std::uint64_t{stream[18]} << 32 | stream[17]);
}

TEST(ChaChaRng, BlocksFollowTheCounterLayout) {
  // Block n is the 12-round block of (constants, key, n as words 12-13, 0, 0).
  ChaChaRng rng(99);
  std::array<std::uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  const auto key = pcg32_expand_key(99);
  for (int i = 0; i < 8; ++i) input[4 + i] = key[i];
  for (std::uint32_t block = 0; block < 3; ++block) {
    input[12] = block;
    const auto expected = chacha_block(input, 12);
    for (std::uint32_t word : expected) EXPECT_EQ(rng.next_u32(), word);
  }
}

TEST(Ziggurat, TablesAndFirstNormalsOfSeedFortyTwo) {
  const ZigguratTables& t = ziggurat_tables();
  EXPECT_EQ(t.x[0], 3.91075795953709);
  EXPECT_EQ(t.x[1], 3.654152885361008796);
  EXPECT_EQ(t.x[2], 3.4492782985609645);
  EXPECT_EQ(t.x[256], 0.0);
  EXPECT_EQ(t.f[256], 1.0);
  for (int i = 1; i < 256; ++i) EXPECT_LT(t.x[i + 1], t.x[i]) << i;

  ChaChaRng rng(42);
  const std::array<std::uint32_t, 8> expected = {0x39308e3d, 0xee20083e, 0x6970863e, 0x46b566be,
                                                 0xa40a2abf, 0x408f5cbe, 0xc893463e, 0x3efbbc3f};
  for (std::uint32_t bits : expected) {
    // The listed values are the f32 bytes in little-endian order.
    const std::uint32_t swapped = (bits >> 24) | (bits >> 8 & 0xFF00) | (bits << 8 & 0xFF0000) |
                                  (bits << 24);
    // The first entry, 0x39308e3d, swaps to 0x3d8e3039, about 0.069. Comparing bits leaves no room
    // for rounding differences.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(standard_normal(rng)), swapped);
  }
}

TEST(Ziggurat, LongRunReachesBothTailsAndHasUnitMoments) {
  // The goldens above never take the tail branch; a long fixed-seed run does.
  ChaChaRng rng(2024);
  const double r = ziggurat_tables().x[1];
  const int n = 2'000'000;
  double sum = 0.0;
  double sum_sq = 0.0;
  int upper_tail = 0;
  int lower_tail = 0;
  for (int i = 0; i < n; ++i) {
    const double x = standard_normal(rng);
    ASSERT_TRUE(std::isfinite(x));
    sum += x;
    sum_sq += x * x;
    // Each comparison adds 0 or 1. x[1], about 3.654, is where the tail begins.
    upper_tail += x > r;
    lower_tail += x < -r;
  }
  // The standard error is about 0.0007 for the mean and 0.001 for the second moment, so 0.005 is
  // wide for either. The fixed seed makes each run give the same result.
  EXPECT_NEAR(sum / n, 0.0, 0.005);
  EXPECT_NEAR(sum_sq / n, 1.0, 0.005);
  // About 258 expected on each side (standard deviation about 16).
  EXPECT_GT(upper_tail, 180);
  EXPECT_GT(lower_tail, 180);
  EXPECT_LT(upper_tail, 340);
  EXPECT_LT(lower_tail, 340);
}

}  // namespace
}  // namespace quorvex::muvera
