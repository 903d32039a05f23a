// Standard normal draws for the encoder: the 256-layer ziggurat (Marsaglia
// and Tsang, in Doornik's form) over `ChaChaRng`.
//
// Like the generator, this sampler is part of the stored format: the
// table recurrence, the order in which draws are consumed and the final
// rounding to f32 must never change. Every step is plain double arithmetic
// (the build forbids contracting a*b+c), so every processor draws the same
// values.
//
// The tables are built once per process on first use (thread-safe static
// initialisation) and only read afterwards.
#pragma once

#include <array>

#include "src/vector/muvera/chacha_rng.h"

namespace quorvex::muvera {

struct ZigguratTables {
  std::array<double, 257> x{};  // layer edges; x[256] = 0
  std::array<double, 257> f{};  // exp(-x²/2) at each edge; f[256] = 1
};

[[nodiscard]] const ZigguratTables& ziggurat_tables();

// One standard normal value, rounded to f32 after the double arithmetic.
[[nodiscard]] float standard_normal(ChaChaRng& rng);

}  // namespace quorvex::muvera
