// Internal: the one summation structure every kernel variant evaluates,
// written once over a per-instruction-set register type.
//
// For n ≥ 16 the 16-lane block is used, else 8 lanes for n ≥ 8, else 4 lanes
// for n ≥ 4, else a plain loop:
//   1. C = ⌊n/N⌋ chunks of N lanes; four accumulators A0..A3 start at +0.0.
//   2. Chunks 0 … 4⌊C/4⌋−1 go round-robin: A[c mod 4] ← fma(a_c, b_c, A[c mod 4]);
//      the remaining C mod 4 chunks all go into A0.
//   3. V = ((A0 + A1) + A2) + A3 lane-wise; s = V[0] + V[1] + … + V[N−1]
//      strictly left to right.
//   4. Each of the n mod N trailing elements: s ← fma(aᵢ, bᵢ, s).
// For the squared distance each term uses x = a − b (rounded to f32) for both
// factors. The plain loop starts at −0.0 and adds separately rounded
// products. Because the order of operations is fixed and fma is correctly
// rounded, every variant returns the same bits.
//
// Everything here has internal linkage on purpose: each kernel translation
// unit is compiled with its own -m flags, and a shared out-of-line copy
// picked by the linker could carry instructions another variant's processor
// lacks.
#pragma once

#include <cstddef>

namespace quorvex::distance {
namespace {

// R provides: Reg, W (lanes per register), zero(), load(p), add, sub,
// fma(a, b, acc), store(p, r), and fma1(a, b, acc) for single floats.

// Steps 1 and 2: step(slot, chunk) for every chunk, in the one order every
// variant follows, with slot the accumulator A[slot] that the chunk feeds.
template <class Step>
inline void for_each_chunk(std::size_t chunks, Step&& step) {
  const std::size_t round_robin = chunks / 4 * 4;
  std::size_t c = 0;
  for (; c < round_robin; c += 4) {
    step(0, c);
    step(1, c + 1);
    step(2, c + 2);
    step(3, c + 3);
  }
  for (; c < chunks; ++c) step(0, c);
}

// The lane-wise sum of step 3 over one register column of A0..A3.
template <class R, bool kSquaredDiff>
inline typename R::Reg sum_accumulators(const typename R::Reg (&acc)[4], std::size_t chunks) {
  if (kSquaredDiff && chunks < 4) {
    // Only A0 was written, and a sum of squares that starts at +0.0 is never
    // −0.0 (a dot product's can be, from an underflowing product), so adding
    // the three +0.0 accumulators would return A0's own bits.
    return acc[0];
  }
  return R::add(R::add(R::add(acc[0], acc[1]), acc[2]), acc[3]);
}

// Steps 1 and 2 and the lane-wise sum of step 3: V as K registers.
template <class R, int K, bool kSquaredDiff>
inline void block_accumulate(const float* a, const float* b, std::size_t chunks,
                             typename R::Reg (&v)[K]) {
  using Reg = typename R::Reg;
  constexpr std::size_t W = R::W;
  constexpr std::size_t N = W * K;

  Reg acc[K][4];
  for (auto& column : acc) {
    for (auto& r : column) r = R::zero();
  }
  for_each_chunk(chunks, [&](int slot, std::size_t chunk) {
    const float* pa = a + chunk * N;
    const float* pb = b + chunk * N;
    for (int k = 0; k < K; ++k) {
      const Reg x = R::load(pa + k * W);
      const Reg y = R::load(pb + k * W);
      if constexpr (kSquaredDiff) {
        const Reg d = R::sub(x, y);
        acc[k][slot] = R::fma(d, d, acc[k][slot]);
      } else {
        acc[k][slot] = R::fma(x, y, acc[k][slot]);
      }
    }
  });
  for (int k = 0; k < K; ++k) v[k] = sum_accumulators<R, kSquaredDiff>(acc[k], chunks);
}

// r, kept in a register where R can say so (R::opaque): the compiler would
// otherwise fold a query register's load into each of its two uses and load
// it twice, which is what pairing the rows is meant to avoid.
template <class R>
inline typename R::Reg loaded_once(typename R::Reg r) {
  if constexpr (requires { R::opaque(r); }) {
    return R::opaque(r);
  } else {
    return r;
  }
}

// `block_accumulate` for two rows b0 and b1 against one query a, one
// register column k at a time: each query register is loaded once for both
// rows, where the load ports rather than the multiply-adds bound a row, and
// the two rows' four accumulators of one column fit the registers. Columns
// never mix, so every accumulator sees the operations of `block_accumulate`
// in the same order.
template <class R, int K, bool kSquaredDiff>
inline void block_accumulate_pair(const float* a, const float* b0, const float* b1,
                                  std::size_t chunks, typename R::Reg (&v0)[K],
                                  typename R::Reg (&v1)[K]) {
  using Reg = typename R::Reg;
  constexpr std::size_t W = R::W;
  constexpr std::size_t N = W * K;
  for (int k = 0; k < K; ++k) {
    Reg acc0[4] = {R::zero(), R::zero(), R::zero(), R::zero()};
    Reg acc1[4] = {R::zero(), R::zero(), R::zero(), R::zero()};
    for_each_chunk(chunks, [&](int slot, std::size_t chunk) {
      const std::size_t at = chunk * N + k * W;
      const Reg x = loaded_once<R>(R::load(a + at));
      const Reg y0 = R::load(b0 + at);
      const Reg y1 = R::load(b1 + at);
      if constexpr (kSquaredDiff) {
        const Reg d0 = R::sub(x, y0);
        const Reg d1 = R::sub(x, y1);
        acc0[slot] = R::fma(d0, d0, acc0[slot]);
        acc1[slot] = R::fma(d1, d1, acc1[slot]);
      } else {
        acc0[slot] = R::fma(x, y0, acc0[slot]);
        acc1[slot] = R::fma(x, y1, acc1[slot]);
      }
    });
    v0[k] = sum_accumulators<R, kSquaredDiff>(acc0, chunks);
    v1[k] = sum_accumulators<R, kSquaredDiff>(acc1, chunks);
  }
}

// Steps 1 to 3 up to the lane-wise sum: the N = W·K lanes of V go to `lanes`.
template <class R, int K, bool kSquaredDiff>
inline void block_lanes(const float* a, const float* b, std::size_t chunks, float* lanes) {
  typename R::Reg v[K];
  block_accumulate<R, K, kSquaredDiff>(a, b, chunks, v);
  for (int k = 0; k < K; ++k) R::store(lanes + k * R::W, v[k]);
}

// Step 4 for one element.
template <class R, bool kSquaredDiff>
inline float tail_step(float a, float b, float s) {
  if constexpr (kSquaredDiff) {
    const float x = a - b;
    return R::fma1(x, x, s);
  } else {
    return R::fma1(a, b, s);
  }
}

template <class R, int K, bool kSquaredDiff>
inline float block_kernel(const float* a, const float* b, std::size_t n) {
  constexpr std::size_t N = R::W * K;
  const std::size_t chunks = n / N;
  float lanes[N];
  block_lanes<R, K, kSquaredDiff>(a, b, chunks, lanes);
  float s = lanes[0];
  for (std::size_t i = 1; i < N; ++i) s = s + lanes[i];
  for (std::size_t i = chunks * N; i < n; ++i) s = tail_step<R, kSquaredDiff>(a[i], b[i], s);
  return s;
}

// Whether R sums the lanes of four single-register V's itself, each row's
// lanes strictly left to right as step 3 does, side by side in vector lanes.
template <class R>
concept SumsFourRows = requires(const typename R::Reg (&v)[4], float* out) {
  R::left_to_right_sums4(v, out);
};

// Whether R runs step 4 (the trailing elements) of four rows side by side,
// one row per lane of a four-lane register, each lane performing exactly
// its row's chain of fused multiply-adds.
template <class R, bool kSquaredDiff>
concept TailsFourRows = requires(const float* q, const float* const* rows, float* s) {
  R::template tails4<kSquaredDiff>(q, rows, 4, std::size_t{0}, std::size_t{0}, s);
};

// The same for V held in two registers per row (the 16-lane block of an
// 8-lane register type).
template <class R>
concept SumsFourRowsOfTwo = requires(const typename R::Reg (&v)[4][2], float* out) {
  R::left_to_right_sums4(v, out);
};

// Whether R sums the lanes of eight two-register V's: two groups of four
// rows, side by side as in `SumsFourRowsOfTwo`, whose two chains of
// additions interleave.
template <class R>
concept SumsEightRowsOfTwo = requires(const typename R::Reg (&v)[8][2], float* out) {
  R::left_to_right_sums8(v, out);
};

// V of rows[j] for j < COUNT, two rows at a time, and zero registers for
// the places after them.
template <class R, int K, int G, int COUNT, bool kSquaredDiff>
inline void accumulate_group(const float* q, const float* const* rows, std::size_t chunks,
                             typename R::Reg (&v)[G][K]) {
  int j = 0;
  for (; j + 1 < COUNT; j += 2) {
    block_accumulate_pair<R, K, kSquaredDiff>(q, rows[j], rows[j + 1], chunks, v[j], v[j + 1]);
  }
  if (j < COUNT) block_accumulate<R, K, kSquaredDiff>(q, rows[j], chunks, v[j]);
  for (j = COUNT; j < G; ++j) {
    for (int k = 0; k < K; ++k) v[j][k] = R::zero();
  }
}

// 3 ≤ COUNT ≤ 4 rows against one query, each with exactly the operations of
// `block_kernel`. The left-to-right lane sums are one serial chain of N − 1
// additions per row; running four of them side by side keeps the adder busy
// where a single row waits on each addition in turn. With three rows the
// empty place sums zero registers and is dropped: that costs a few shuffles
// and additions, never a row's multiply-adds.
template <class R, int K, bool kSquaredDiff, int COUNT = 4>
inline void block_kernel_x4(const float* q, const float* const* rows, std::size_t n, float* out) {
  static_assert(COUNT >= 3 && COUNT <= 4);
  constexpr std::size_t N = R::W * K;
  const std::size_t chunks = n / N;
  float s[4];
  if constexpr (K == 1 && SumsFourRows<R>) {
    typename R::Reg v[4][1];
    accumulate_group<R, 1, 4, COUNT, kSquaredDiff>(q, rows, chunks, v);
    const typename R::Reg single[4] = {v[0][0], v[1][0], v[2][0], v[3][0]};
    R::left_to_right_sums4(single, s);
    if constexpr (TailsFourRows<R, kSquaredDiff>) {
      R::template tails4<kSquaredDiff>(q, rows, COUNT, chunks * N, n, s);
      for (int j = 0; j < COUNT; ++j) out[j] = s[j];
      return;
    }
  } else if constexpr (K == 2 && SumsFourRowsOfTwo<R>) {
    typename R::Reg v[4][2];
    accumulate_group<R, 2, 4, COUNT, kSquaredDiff>(q, rows, chunks, v);
    R::left_to_right_sums4(v, s);
  } else {
    float lanes[COUNT][N];
    for (int j = 0; j < COUNT; ++j) block_lanes<R, K, kSquaredDiff>(q, rows[j], chunks, lanes[j]);
    for (int j = 0; j < COUNT; ++j) s[j] = lanes[j][0];
    for (std::size_t i = 1; i < N; ++i) {
      for (int j = 0; j < COUNT; ++j) s[j] = s[j] + lanes[j][i];
    }
  }
  for (std::size_t i = chunks * N; i < n; ++i) {
    for (int j = 0; j < COUNT; ++j) s[j] = tail_step<R, kSquaredDiff>(q[i], rows[j][i], s[j]);
  }
  for (int j = 0; j < COUNT; ++j) out[j] = s[j];
}

// The same for 6 ≤ COUNT ≤ 8 rows of a two-register V: two groups of four
// whose chains of lane sums interleave, so each addition waits only on its
// own group's previous one.
template <class R, bool kSquaredDiff, int COUNT = 8>
inline void block_kernel_x8(const float* q, const float* const* rows, std::size_t n, float* out) {
  static_assert(COUNT >= 6 && COUNT <= 8);
  constexpr std::size_t N = R::W * 2;
  const std::size_t chunks = n / N;
  typename R::Reg v[8][2];
  accumulate_group<R, 2, 8, COUNT, kSquaredDiff>(q, rows, chunks, v);
  float s[8];
  R::left_to_right_sums8(v, s);
  for (std::size_t i = chunks * N; i < n; ++i) {
    for (int j = 0; j < COUNT; ++j) s[j] = tail_step<R, kSquaredDiff>(q[i], rows[j][i], s[j]);
  }
  for (int j = 0; j < COUNT; ++j) out[j] = s[j];
}

// Two rows against one query, each with exactly the operations of
// `block_kernel`: the pair shares its query loads, and the two chains of
// lane sums run side by side on their own (transposing them would cost more
// shuffles than it saves).
template <class R, int K, bool kSquaredDiff>
inline void block_kernel_x2(const float* q, const float* const* rows, std::size_t n, float* out) {
  constexpr std::size_t N = R::W * K;
  const std::size_t chunks = n / N;
  typename R::Reg v[2][K];
  block_accumulate_pair<R, K, kSquaredDiff>(q, rows[0], rows[1], chunks, v[0], v[1]);
  float lanes[2][N];
  for (int j = 0; j < 2; ++j) {
    for (int k = 0; k < K; ++k) R::store(lanes[j] + k * R::W, v[j][k]);
  }
  float s[2] = {lanes[0][0], lanes[1][0]};
  for (std::size_t i = 1; i < N; ++i) {
    s[0] = s[0] + lanes[0][i];
    s[1] = s[1] + lanes[1][i];
  }
  for (std::size_t i = chunks * N; i < n; ++i) {
    for (int j = 0; j < 2; ++j) s[j] = tail_step<R, kSquaredDiff>(q[i], rows[j][i], s[j]);
  }
  out[0] = s[0];
  out[1] = s[1];
}

template <bool kSquaredDiff>
inline float plain_loop(const float* a, const float* b, std::size_t n) {
  float s = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (kSquaredDiff) {
      const float x = a[i] - b[i];
      s = s + x * x;
    } else {
      s = s + a[i] * b[i];
    }
  }
  return s;
}

// R16, R8, R4: register types for the 16-, 8- and 4-lane blocks with their
// register counts K16, K8, K4.
template <class R16, int K16, class R8, int K8, class R4, int K4, bool kSquaredDiff>
inline float kernel(const float* a, const float* b, std::size_t n) {
  if (n >= 16) return block_kernel<R16, K16, kSquaredDiff>(a, b, n);
  if (n >= 8) return block_kernel<R8, K8, kSquaredDiff>(a, b, n);
  if (n >= 4) return block_kernel<R4, K4, kSquaredDiff>(a, b, n);
  return plain_loop<kSquaredDiff>(a, b, n);
}

// Rows in groups of eight where R sums eight rows side by side, else of
// four. Of what is left, six or seven rows go to a partly filled group of
// eight and three to one of four. Two rows are a pair where R sums rows side
// by side (it then shares their query loads), else two one-row kernels: the
// processor already overlaps two chains of lane sums, so a group with empty
// places would cost shuffles for nothing (and five rows are four plus one,
// for the same reason).
template <class R, int K, bool kSquaredDiff>
inline void block_kernel_rows(const float* q, const float* const* rows, std::size_t count,
                              std::size_t n, float* out) {
  std::size_t i = 0;
  if constexpr (K == 2 && SumsEightRowsOfTwo<R>) {
    for (; i + 8 <= count; i += 8) block_kernel_x8<R, kSquaredDiff>(q, rows + i, n, out + i);
    switch (count - i) {
      case 7:
        return block_kernel_x8<R, kSquaredDiff, 7>(q, rows + i, n, out + i);
      case 6:
        return block_kernel_x8<R, kSquaredDiff, 6>(q, rows + i, n, out + i);
      default:
        break;
    }
  }
  for (; i + 4 <= count; i += 4) block_kernel_x4<R, K, kSquaredDiff>(q, rows + i, n, out + i);
  if (count - i == 3) return block_kernel_x4<R, K, kSquaredDiff, 3>(q, rows + i, n, out + i);
  if constexpr ((K == 1 && SumsFourRows<R>) || (K == 2 && SumsFourRowsOfTwo<R>)) {
    if (count - i == 2) return block_kernel_x2<R, K, kSquaredDiff>(q, rows + i, n, out + i);
  }
  for (; i < count; ++i) out[i] = block_kernel<R, K, kSquaredDiff>(q, rows[i], n);
}

// out[i] = kernel(q, rows[i], n) bit for bit, for i < count.
template <class R16, int K16, class R8, int K8, class R4, int K4, bool kSquaredDiff>
inline void kernel_rows(const float* q, const float* const* rows, std::size_t count,
                        std::size_t n, float* out) {
  if (n >= 16) return block_kernel_rows<R16, K16, kSquaredDiff>(q, rows, count, n, out);
  if (n >= 8) return block_kernel_rows<R8, K8, kSquaredDiff>(q, rows, count, n, out);
  if (n >= 4) return block_kernel_rows<R4, K4, kSquaredDiff>(q, rows, count, n, out);
  for (std::size_t i = 0; i < count; ++i) out[i] = plain_loop<kSquaredDiff>(q, rows[i], n);
}

}  // namespace
}  // namespace quorvex::distance
