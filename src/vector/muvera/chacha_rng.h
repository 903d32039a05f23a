// The encoder's random generator: ChaCha with 12 rounds, keyed by a PCG32
// expansion of a 64-bit seed.
//
// Its output is part of the stored format: the hyperplanes and projections
// drawn from it decide which partition every stored token fell into, so a
// reopened store must draw exactly the same values. Nothing here may change
// without a format version change; docs/format/multi_vector.md states the
// construction.
//
// A `ChaChaRng` is a plain value; one instance must not be used from two
// threads at once. `chacha_block` is pure.
#pragma once

#include <array>
#include <cstdint>

namespace quorvex::muvera {

// One ChaCha block: `rounds` rounds (an even number) over `input`, then the
// input added word by word. The generator uses 12 rounds; the function takes
// any even count so the core can be checked against published 20-round
// vectors.
[[nodiscard]] std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input,
                                                         int rounds);

// The eight key words of `seed`: PCG32 steps, the state advanced before each
// word is output.
[[nodiscard]] std::array<std::uint32_t, 8> pcg32_expand_key(std::uint64_t seed);

class ChaChaRng {
 public:
  static constexpr int ROUNDS = 12;

  // Keyed by `pcg32_expand_key(seed)`, block counter 0, stream words 0.
  explicit ChaChaRng(std::uint64_t seed);

  // The next 32-bit word of blocks 0, 1, 2, ... in order.
  std::uint32_t next_u32();
  // The next two words, the first as the low half (also across a block
  // boundary).
  std::uint64_t next_u64();

 private:
  void refill();

  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, 16> block_{};
  std::uint32_t index_ = 16;  // next unread word of block_; 16 = none left
};

}  // namespace quorvex::muvera
