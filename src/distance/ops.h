// Distance kernels over 32-bit float slices.
//
// Every comparison of two dense vectors goes through `dot_product`,
// `l2_distance_squared` and `norm_squared`. Each kernel exists in four
// variants (plain baseline, SSE4.1, AVX2, AVX-512) and picks one on its first
// call from the processor's feature flags. All variants evaluate exactly the
// same sequence of roundings (16-, 8- or 4-lane blocks with four
// accumulators, a left-to-right lane sum, a fused tail; a plain loop below 4
// elements), so a result never depends on the processor it was computed on.
//
// Contracts:
// - Both slices of a two-argument kernel have the same length; callers check
//   dimensions first. Unequal lengths are a broken invariant
//   (InvariantViolation), never a read past the shorter slice.
// - Two empty slices give -0.0 for `dot_product` and `l2_distance_squared`.
// - Pure functions: callable from any thread, concurrently; nothing is
//   allocated. The only shared state is one atomic dispatch pointer per
//   kernel; two threads racing on the first call store the same choice.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

namespace quorvex::distance {

// Σ aᵢ·bᵢ.
[[nodiscard]] float dot_product(std::span<const float> a, std::span<const float> b);
// Σ (aᵢ − bᵢ)².
[[nodiscard]] float l2_distance_squared(std::span<const float> a, std::span<const float> b);
// `dot_product` (v, v), bit for bit.
[[nodiscard]] float norm_squared(std::span<const float> v);

// One query against many rows, for loops that measure a whole neighbour
// list at once: out[i] gets the bits `dot_product` (query, row i) or
// `l2_distance_squared` (query, row i) would give. Each row pointer addresses
// query.size() floats. Precondition: out.size() ≥ rows.size(); a shorter
// output is a broken invariant (InvariantViolation), never a write past it.
void dot_product_rows(std::span<const float> query, std::span<const float* const> rows,
                      std::span<float> out);
void l2_distance_squared_rows(std::span<const float> query, std::span<const float* const> rows,
                              std::span<float> out);

// √ `l2_distance_squared` (a, b).
[[nodiscard]] float l2_distance(std::span<const float> a, std::span<const float> b);
// 1 − a·b / (√(a·a) · √(b·b)); NaN when either vector has a zero norm (and so
// for empty slices).
[[nodiscard]] float cosine_distance(std::span<const float> a, std::span<const float> b);
// As `cosine_distance` with the first vector's norm (not squared) supplied by
// the caller; NaN when a_norm is 0 or b has a zero norm.
[[nodiscard]] float cosine_distance_precomputed(std::span<const float> a, std::span<const float> b,
                                                float a_norm);

// The last step of both cosine distances: 1 − dot / (a_norm · b_norm) with
// norms already square-rooted (√(v·v)); NaN when either norm is 0. Callers
// that keep √(v·v) per vector get the bits of the two functions above.
[[nodiscard]] inline float cosine_from_dot(float dot, float a_norm, float b_norm) {
  if (a_norm == 0.0f || b_norm == 0.0f) return NAN;
  return 1.0f - dot / (a_norm * b_norm);
}

// The instruction-set variants, in the order the selection prefers them last
// to first.
enum class KernelVariant : std::uint8_t { Default, Sse41, Avx2, Avx512 };

[[nodiscard]] const char* kernel_variant_name(KernelVariant variant);

// True when this processor has every feature the variant needs.
[[nodiscard]] bool kernel_variant_supported(KernelVariant variant);

// The variant chosen for this process: AVX-512 (with AVX, AVX2, F16C, FMA,
// SSE3, SSE4.1, SSSE3), else AVX2 (with AVX, SSE3, SSE4.1, SSSE3; FMA not
// required), else SSE4.1 (with SSE3, SSSE3), else the baseline.
[[nodiscard]] KernelVariant select_kernel_variant();

// Test and benchmark switch: points every kernel (rows forms included) at `variant`. Returns
// false, changing nothing, when the processor cannot run it. Not for
// production callers; it races with concurrent kernel calls only in the
// harmless way the first-call resolution does.
bool force_kernel_variant_for_testing(KernelVariant variant);

// The variant the dispatch pointers currently use, resolving it if no kernel
// has been called yet.
[[nodiscard]] KernelVariant active_kernel_variant();

}  // namespace quorvex::distance
