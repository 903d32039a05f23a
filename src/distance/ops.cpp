/*
 * Routes each distance call through an atomic function pointer to the kernel that suits the
 * processor. A pointer starts at a resolver, which reads the CPU features, stores the chosen
 * kernel over itself and then runs it, so later calls go straight to the kernel. The public
 * functions check lengths where two sizes must agree, because the kernels receive raw pointers and
 * counts. Norms and cosine distances are built on the dot product and so follow whatever variant
 * it uses.
 */
#include "src/distance/ops.h"

#include <atomic>
#include <cmath>

#include "src/common/invariant.h"
#include "src/distance/kernel_variants.h"

namespace quorvex::distance {
namespace {

using detail::KernelFn;
using detail::RowsKernelFn;
using NormFn = float (*)(const float* v, std::size_t n);

// __builtin_cpu_init is idempotent; calling it makes the checks valid even
// from a static initialiser that runs before libgcc's own.
bool has_sse_features() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse3") && __builtin_cpu_supports("ssse3") &&
         __builtin_cpu_supports("sse4.1");
}

// The feature tests nest: this one includes the SSE set and the AVX-512 one includes this, so
// passing a level implies passing those below it.
bool has_avx2_features() {
  return has_sse_features() && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2");
}

bool has_avx512_features() {
  return has_avx2_features() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma");
}

KernelFn dot_for(KernelVariant variant) {
  switch (variant) {
    case KernelVariant::Avx512:
      return detail::dot_avx512;
    case KernelVariant::Avx2:
      // The AVX2 level does not require FMA, so a second check picks between two builds of the
      // kernel. AVX-512 needs no such split because its feature test already demands FMA.
      return detail::cpu_has_fma() ? detail::dot_avx2_fma : detail::dot_avx2;
    case KernelVariant::Sse41:
      return detail::dot_sse41;
    case KernelVariant::Default:
      break;
  }
  // Default lands here, as would a value outside the enum, so the function never returns a null
  // pointer.
  return detail::dot_default;
}

KernelFn l2_for(KernelVariant variant) {
  switch (variant) {
    case KernelVariant::Avx512:
      return detail::l2_avx512;
    case KernelVariant::Avx2:
      return detail::cpu_has_fma() ? detail::l2_avx2_fma : detail::l2_avx2;
    case KernelVariant::Sse41:
      return detail::l2_sse41;
    case KernelVariant::Default:
      break;
  }
  return detail::l2_default;
}

RowsKernelFn dot_rows_for(KernelVariant variant) {
  switch (variant) {
    case KernelVariant::Avx512:
      return detail::dot_rows_avx512;
    case KernelVariant::Avx2:
      return detail::cpu_has_fma() ? detail::dot_rows_avx2_fma : detail::dot_rows_avx2;
    case KernelVariant::Sse41:
      return detail::dot_rows_sse41;
    case KernelVariant::Default:
      break;
  }
  return detail::dot_rows_default;
}

RowsKernelFn l2_rows_for(KernelVariant variant) {
  switch (variant) {
    case KernelVariant::Avx512:
      return detail::l2_rows_avx512;
    case KernelVariant::Avx2:
      return detail::cpu_has_fma() ? detail::l2_rows_avx2_fma : detail::l2_rows_avx2;
    case KernelVariant::Sse41:
      return detail::l2_rows_sse41;
    case KernelVariant::Default:
      break;
  }
  return detail::l2_rows_default;
}

// Declared ahead because of a cycle: the pointers below are initialised with the resolvers, and
// the resolvers store into those pointers.
float resolve_dot(const float* a, const float* b, std::size_t n);
float resolve_l2(const float* a, const float* b, std::size_t n);
float resolve_norm(const float* v, std::size_t n);
void resolve_dot_rows(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                      float* out);
void resolve_l2_rows(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                     float* out);

// One pointer per kernel, starting at its resolver. The first call stores the
// chosen function; racing first calls store the same one.
std::atomic<KernelFn> DOT_PRODUCT{resolve_dot};
// These are constant-initialised from function addresses, so a kernel called from another file's
// static initialiser already finds a resolver here, not null.
std::atomic<KernelFn> L2_DISTANCE_SQUARED{resolve_l2};
std::atomic<NormFn> NORM_SQUARED{resolve_norm};
std::atomic<RowsKernelFn> DOT_PRODUCT_ROWS{resolve_dot_rows};
std::atomic<RowsKernelFn> L2_DISTANCE_SQUARED_ROWS{resolve_l2_rows};
// The variant the pointers were last pointed at (for reporting only).
std::atomic<int> ACTIVE_VARIANT{-1};

// Every norm variant is the current dot product of (v, v).
float norm_via_dot(const float* v, std::size_t n) {
  // Loading the pointer on each call lets norms follow a forced variant. If no dot product has run
  // yet, this load finds `resolve_dot`, which settles the dot kernel as well.
  return DOT_PRODUCT.load(std::memory_order_relaxed)(v, v, n);
}

float resolve_dot(const float* a, const float* b, std::size_t n) {
  const KernelVariant variant = select_kernel_variant();
  const KernelFn fn = dot_for(variant);
  // Relaxed order is enough: the pointer leads to code, not to data another thread had to write
  // first. A thread that still sees the resolver just repeats the same choice.
  DOT_PRODUCT.store(fn, std::memory_order_relaxed);
  ACTIVE_VARIANT.store(static_cast<int>(variant), std::memory_order_relaxed);
  // The resolver stands in for the kernel, so the first caller must still get its result from
  // here.
  return fn(a, b, n);
}

float resolve_l2(const float* a, const float* b, std::size_t n) {
  const KernelVariant variant = select_kernel_variant();
  const KernelFn fn = l2_for(variant);
  // Only this kernel's pointer changes; the others stay at their resolvers until their own first
  // call.
  L2_DISTANCE_SQUARED.store(fn, std::memory_order_relaxed);
  ACTIVE_VARIANT.store(static_cast<int>(variant), std::memory_order_relaxed);
  return fn(a, b, n);
}

float resolve_norm(const float* v, std::size_t n) {
  // No variant is chosen or recorded here, since the dot product underneath does both.
  NORM_SQUARED.store(norm_via_dot, std::memory_order_relaxed);
  return norm_via_dot(v, n);
}

void resolve_dot_rows(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                      float* out) {
  const KernelVariant variant = select_kernel_variant();
  const RowsKernelFn fn = dot_rows_for(variant);
  DOT_PRODUCT_ROWS.store(fn, std::memory_order_relaxed);
  ACTIVE_VARIANT.store(static_cast<int>(variant), std::memory_order_relaxed);
  fn(q, rows, count, n, out);
}

void resolve_l2_rows(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                     float* out) {
  const KernelVariant variant = select_kernel_variant();
  const RowsKernelFn fn = l2_rows_for(variant);
  L2_DISTANCE_SQUARED_ROWS.store(fn, std::memory_order_relaxed);
  ACTIVE_VARIANT.store(static_cast<int>(variant), std::memory_order_relaxed);
  fn(q, rows, count, n, out);
}

}  // namespace

namespace detail {
bool cpu_has_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("fma");
}
}  // namespace detail

const char* kernel_variant_name(KernelVariant variant) {
  switch (variant) {
    case KernelVariant::Avx512:
      return "avx512";
    case KernelVariant::Avx2:
      return "avx2";
    case KernelVariant::Sse41:
      return "sse4.1";
    case KernelVariant::Default:
      break;
  }
  return "default";
}

bool kernel_variant_supported(KernelVariant variant) {
  switch (variant) {
    case KernelVariant::Avx512:
      return has_avx512_features();
    case KernelVariant::Avx2:
      return has_avx2_features();
    case KernelVariant::Sse41:
      return has_sse_features();
    case KernelVariant::Default:
      break;
  }
  return true;
}

KernelVariant select_kernel_variant() {
  // Tested from widest to narrowest because the levels nest; in the opposite order an AVX2 machine
  // would stop at SSE4.1. A processor with AVX2 and FMA but no AVX-512F yields Avx2, and `dot_for`
  // then picks `dot_avx2_fma`.
  if (has_avx512_features()) return KernelVariant::Avx512;
  if (has_avx2_features()) return KernelVariant::Avx2;
  if (has_sse_features()) return KernelVariant::Sse41;
  return KernelVariant::Default;
}

bool force_kernel_variant_for_testing(KernelVariant variant) {
  // Must come before the stores: a kernel using instructions the processor lacks would fault on
  // its first call.
  if (!kernel_variant_supported(variant)) return false;
  // Storing kernels directly also replaces resolvers that have not run, so a later first call does
  // not undo the forced choice.
  DOT_PRODUCT.store(dot_for(variant), std::memory_order_relaxed);
  L2_DISTANCE_SQUARED.store(l2_for(variant), std::memory_order_relaxed);
  NORM_SQUARED.store(norm_via_dot, std::memory_order_relaxed);
  DOT_PRODUCT_ROWS.store(dot_rows_for(variant), std::memory_order_relaxed);
  L2_DISTANCE_SQUARED_ROWS.store(l2_rows_for(variant), std::memory_order_relaxed);
  ACTIVE_VARIANT.store(static_cast<int>(variant), std::memory_order_relaxed);
  return true;
}

KernelVariant active_kernel_variant() {
  const int active = ACTIVE_VARIANT.load(std::memory_order_relaxed);
  // A negative value means nothing has been resolved or forced. The answer is then computed
  // without being stored, so asking leaves the dispatch pointers untouched.
  return active < 0 ? select_kernel_variant() : static_cast<KernelVariant>(active);
}

float dot_product(std::span<const float> a, std::span<const float> b) {
  // The kernel gets a single length, taken from `a`, so a shorter `b` would be read past its end
  // without this check.
  quorvex::check_invariant(a.size() == b.size(), "dot_product: slices of unequal length");
  return DOT_PRODUCT.load(std::memory_order_relaxed)(a.data(), b.data(), a.size());
}

float l2_distance_squared(std::span<const float> a, std::span<const float> b) {
  quorvex::check_invariant(a.size() == b.size(), "l2_distance_squared: slices of unequal length");
  return L2_DISTANCE_SQUARED.load(std::memory_order_relaxed)(a.data(), b.data(), a.size());
}

float norm_squared(std::span<const float> v) {
  return NORM_SQUARED.load(std::memory_order_relaxed)(v.data(), v.size());
}

void dot_product_rows(std::span<const float> query, std::span<const float* const> rows,
                      std::span<float> out) {
  // Only the output size can be checked here; that each row holds query.size() floats is up to the
  // caller. A longer output is accepted, and the kernel is told only the row count.
  quorvex::check_invariant(out.size() >= rows.size(), "dot_product_rows: output shorter than the rows");
  DOT_PRODUCT_ROWS.load(std::memory_order_relaxed)(query.data(), rows.data(), rows.size(),
                                                   query.size(), out.data());
}

void l2_distance_squared_rows(std::span<const float> query, std::span<const float* const> rows,
                              std::span<float> out) {
  quorvex::check_invariant(out.size() >= rows.size(), "l2_distance_squared_rows: output shorter than the rows");
  L2_DISTANCE_SQUARED_ROWS.load(std::memory_order_relaxed)(query.data(), rows.data(), rows.size(),
                                                           query.size(), out.data());
}

float l2_distance(std::span<const float> a, std::span<const float> b) {
  return std::sqrt(l2_distance_squared(a, b));
}

float cosine_distance(std::span<const float> a, std::span<const float> b) {
  // The mixed product comes first, so unequal lengths are caught before the norms are computed.
  // For (3, 4) and (4, 3), d is 24 and both squared norms are 25, giving 1 - 24 / (5 · 5), about
  // 0.04.
  const float d = dot_product(a, b);
  const float na = dot_product(a, a);
  const float nb = dot_product(b, b);
  return cosine_from_dot(d, std::sqrt(na), std::sqrt(nb));
}

float cosine_distance_precomputed(std::span<const float> a, std::span<const float> b,
                                  float a_norm) {
  const float d = dot_product(a, b);
  // `a_norm` is used as given, so it must be the root: for (3, 4) pass 5, not 25. Against (4, 3),
  // passing 25 would give about 0.81 instead of 0.04.
  return cosine_from_dot(d, a_norm, std::sqrt(dot_product(b, b)));
}

}  // namespace quorvex::distance
