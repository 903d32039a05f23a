// The AVX2 variant on processors with FMA (compiled with -mavx -mavx2 -mfma):
// hardware fused multiply-adds, 8 lanes per register.
#include <immintrin.h>

#include <cstddef>

#include "src/distance/block_kernel.h"
#include "src/distance/kernel_variants.h"

namespace quorvex::distance::detail {
namespace {

struct Ymm {
  using Reg = __m256;
  static constexpr std::size_t W = 8;
  static Reg zero() { return _mm256_setzero_ps(); }
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm256_sub_ps(a, b); }
  static Reg fma(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }
  static void store(float* p, Reg r) { _mm256_storeu_ps(p, r); }
  static float fma1(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
  }
};

struct Xmm {
  using Reg = __m128;
  static constexpr std::size_t W = 4;
  static Reg zero() { return _mm_setzero_ps(); }
  static Reg load(const float* p) { return _mm_loadu_ps(p); }
  static Reg add(Reg a, Reg b) { return _mm_add_ps(a, b); }
  static Reg sub(Reg a, Reg b) { return _mm_sub_ps(a, b); }
  static Reg fma(Reg a, Reg b, Reg c) { return _mm_fmadd_ps(a, b, c); }
  static void store(float* p, Reg r) { _mm_storeu_ps(p, r); }
  static float fma1(float a, float b, float c) { return Ymm::fma1(a, b, c); }
};

}  // namespace

float dot_avx2_fma(const float* a, const float* b, std::size_t n) {
  return kernel<Ymm, 2, Ymm, 1, Xmm, 1, false>(a, b, n);
}

float l2_avx2_fma(const float* a, const float* b, std::size_t n) {
  return kernel<Ymm, 2, Ymm, 1, Xmm, 1, true>(a, b, n);
}

void dot_rows_avx2_fma(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                       float* out) {
  kernel_rows<Ymm, 2, Ymm, 1, Xmm, 1, false>(q, rows, count, n, out);
}

void l2_rows_avx2_fma(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                      float* out) {
  kernel_rows<Ymm, 2, Ymm, 1, Xmm, 1, true>(q, rows, count, n, out);
}

}  // namespace quorvex::distance::detail
