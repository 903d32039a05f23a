/*
 * Expands a 64-bit seed into key words and serves a repeatable stream of 32-bit words from it. The
 * constructor fills a 16-word state; a refill runs the block function over that state and then
 * steps its counter, and draws read the block in order. A value depends on the seed and on how
 * many words were drawn before it.
 */
#include "src/vector/muvera/chacha_rng.h"

#include <bit>

namespace quorvex::muvera {

namespace {

void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

constexpr std::uint64_t PCG_MULTIPLIER = 6364136223846793005ULL;
constexpr std::uint64_t PCG_INCREMENT = 11634580027462260723ULL;

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds) {
  std::array<std::uint32_t, 16> x = input;
  for (int round = 0; round < rounds; round += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    // The four calls above mix the columns of the 4 x 4 word matrix, these four its diagonals.
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

std::array<std::uint32_t, 8> pcg32_expand_key(std::uint64_t seed) {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t state = seed;
  for (auto& word : key) {
    state = state * PCG_MULTIPLIER + PCG_INCREMENT;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    word = std::rotr(xorshifted, static_cast<int>(state >> 59));
  }
  return key;
}

ChaChaRng::ChaChaRng(std::uint64_t seed) {
  state_[0] = 0x61707865;
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  const auto key = pcg32_expand_key(seed);
  for (int i = 0; i < 8; ++i) state_[4 + i] = key[i];
  // Words 12-13 hold the 64-bit block counter, 14-15 the (zero) stream id.
}

void ChaChaRng::refill() {
  block_ = chacha_block(state_, ROUNDS);
  // Stepped after the block is made, so the first block uses counter 0; word 13 takes the carry
  // when word 12 wraps.
  if (++state_[12] == 0) ++state_[13];
  index_ = 0;
}

std::uint32_t ChaChaRng::next_u32() {
  if (index_ >= 16) refill();
  return block_[index_++];
}

std::uint64_t ChaChaRng::next_u64() {
  // Separate statements fix the draw order, which the operands of | would not.
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return (high << 32) | low;
}

}  // namespace quorvex::muvera
