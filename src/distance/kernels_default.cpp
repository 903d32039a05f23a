// The baseline variant (x86-64 SSE2, no extra flags): the same block
// structure on plain floats, with std::fma for every fused step. It is the
// reference the other variants are tested against.
#include <cmath>
#include <cstddef>

#include "src/distance/block_kernel.h"
#include "src/distance/kernel_variants.h"

namespace quorvex::distance::detail {
namespace {

struct Scalar {
  using Reg = float;
  static constexpr std::size_t W = 1;
  static Reg zero() { return 0.0f; }
  static Reg load(const float* p) { return *p; }
  static Reg add(Reg a, Reg b) { return a + b; }
  static Reg sub(Reg a, Reg b) { return a - b; }
  static Reg fma(Reg a, Reg b, Reg c) { return std::fma(a, b, c); }
  static void store(float* p, Reg r) { *p = r; }
  static float fma1(float a, float b, float c) { return std::fma(a, b, c); }
};

}  // namespace

float dot_default(const float* a, const float* b, std::size_t n) {
  return kernel<Scalar, 16, Scalar, 8, Scalar, 4, false>(a, b, n);
}

float l2_default(const float* a, const float* b, std::size_t n) {
  return kernel<Scalar, 16, Scalar, 8, Scalar, 4, true>(a, b, n);
}

void dot_rows_default(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                      float* out) {
  kernel_rows<Scalar, 16, Scalar, 8, Scalar, 4, false>(q, rows, count, n, out);
}

void l2_rows_default(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                     float* out) {
  kernel_rows<Scalar, 16, Scalar, 8, Scalar, 4, true>(q, rows, count, n, out);
}

}  // namespace quorvex::distance::detail
