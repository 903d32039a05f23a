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
//
// Steps 1 to 3 up to the lane-wise sum: the N = W·K lanes of V go to `lanes`.
// Steps 1 and 2 and the lane-wise sum of step 3: V as K registers.
template <class R, int K, bool kSquaredDiff>
inline void block_accumulate(const float* a, const float* b, std::size_t chunks,
                             typename R::Reg (&v)[K]) {
  using Reg = typename R::Reg;
  constexpr std::size_t W = R::W;
  constexpr std::size_t N = W * K;

  Reg acc[4][K];
  for (auto& lane_group : acc) {
    for (auto& r : lane_group) r = R::zero();
  }
  auto step = [&](int slot, std::size_t chunk) {
    const float* pa = a + chunk * N;
    const float* pb = b + chunk * N;
    for (int k = 0; k < K; ++k) {
      const Reg x = R::load(pa + k * W);
      const Reg y = R::load(pb + k * W);
      if constexpr (kSquaredDiff) {
        const Reg d = R::sub(x, y);
        acc[slot][k] = R::fma(d, d, acc[slot][k]);
      } else {
        acc[slot][k] = R::fma(x, y, acc[slot][k]);
      }
    }
  };

  const std::size_t round_robin = chunks / 4 * 4;
  std::size_t c = 0;
  for (; c < round_robin; c += 4) {
    step(0, c);
    step(1, c + 1);
    step(2, c + 2);
    step(3, c + 3);
  }
  for (; c < chunks; ++c) step(0, c);

  if (kSquaredDiff && round_robin == 0) {
    // Only A0 was written, and a sum of squares that starts at +0.0 is never
    // −0.0 (a dot product's can be, from an underflowing product), so adding
    // the three +0.0 accumulators would return A0's own bits.
    for (int k = 0; k < K; ++k) v[k] = acc[0][k];
    return;
  }
  for (int k = 0; k < K; ++k) {
    v[k] = R::add(R::add(R::add(acc[0][k], acc[1][k]), acc[2][k]), acc[3][k]);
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

// Four rows against one query, each with exactly the operations of
// `block_kernel`. The left-to-right lane sums are one serial chain of N − 1
// additions per row; running four of them side by side keeps the adder busy
// where a single row waits on each addition in turn.
// Whether R sums the lanes of four single-register V's itself, each row's
// lanes strictly left to right as step 3 does, side by side in vector lanes.
template <class R>
concept SumsFourRows = requires(const typename R::Reg (&v)[4], float* out) {
  R::left_to_right_sums4(v, out);
};

// The same for V held in two registers per row (the 16-lane block of an
// 8-lane register type).
template <class R>
concept SumsFourRowsOfTwo = requires(const typename R::Reg (&v)[4][2], float* out) {
  R::left_to_right_sums4(v, out);
};

// Four rows against one query, each with exactly the operations of
// `block_kernel`. The left-to-right lane sums are one serial chain of N − 1
// additions per row; running four of them side by side keeps the adder busy
// where a single row waits on each addition in turn.
template <class R, int K, bool kSquaredDiff>
inline void block_kernel_x4(const float* q, const float* const* rows, std::size_t n, float* out) {
  constexpr std::size_t N = R::W * K;
  const std::size_t chunks = n / N;
  float s[4];
  if constexpr (K == 1 && SumsFourRows<R>) {
    typename R::Reg v[4];
    for (int j = 0; j < 4; ++j) {
      typename R::Reg one[1];
      block_accumulate<R, 1, kSquaredDiff>(q, rows[j], chunks, one);
      v[j] = one[0];
    }
    R::left_to_right_sums4(v, s);
  } else if constexpr (K == 2 && SumsFourRowsOfTwo<R>) {
    typename R::Reg v[4][2];
    for (int j = 0; j < 4; ++j) block_accumulate<R, 2, kSquaredDiff>(q, rows[j], chunks, v[j]);
    R::left_to_right_sums4(v, s);
  } else {
    float lanes[4][N];
    for (int j = 0; j < 4; ++j) block_lanes<R, K, kSquaredDiff>(q, rows[j], chunks, lanes[j]);
    for (int j = 0; j < 4; ++j) s[j] = lanes[j][0];
    for (std::size_t i = 1; i < N; ++i) {
      s[0] = s[0] + lanes[0][i];
      s[1] = s[1] + lanes[1][i];
      s[2] = s[2] + lanes[2][i];
      s[3] = s[3] + lanes[3][i];
    }
  }
  for (std::size_t i = chunks * N; i < n; ++i) {
    s[0] = tail_step<R, kSquaredDiff>(q[i], rows[0][i], s[0]);
    s[1] = tail_step<R, kSquaredDiff>(q[i], rows[1][i], s[1]);
    s[2] = tail_step<R, kSquaredDiff>(q[i], rows[2][i], s[2]);
    s[3] = tail_step<R, kSquaredDiff>(q[i], rows[3][i], s[3]);
  }
  out[0] = s[0];
  out[1] = s[1];
  out[2] = s[2];
  out[3] = s[3];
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

template <class R, int K, bool kSquaredDiff>
inline void block_kernel_rows(const float* q, const float* const* rows, std::size_t count,
                              std::size_t n, float* out) {
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) block_kernel_x4<R, K, kSquaredDiff>(q, rows + i, n, out + i);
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
