// Internal: the per-instruction-set kernel functions behind the dispatch
// pointers of ops.h. Exposed for the dispatcher, the tests (every variant
// against the plain reference, bit for bit) and the benchmark.
//
// Each function computes exactly the summation structure documented in
// block_kernel.h. Preconditions: both pointers address n floats; the
// processor supports the variant's instruction set (callers check with
// `kernel_variant_supported`, and the AVX2 fused functions additionally need
// FMA).
#pragma once

#include <cstddef>

namespace quorvex::distance::detail {

using KernelFn = float (*)(const float* a, const float* b, std::size_t n);
// One query against `count` rows of n floats each: out[i] gets exactly the
// bits of the single kernel for (q, rows[i]).
using RowsKernelFn = void (*)(const float* q, const float* const* rows, std::size_t count,
                              std::size_t n, float* out);

float dot_default(const float* a, const float* b, std::size_t n);
float l2_default(const float* a, const float* b, std::size_t n);
float dot_sse41(const float* a, const float* b, std::size_t n);
float l2_sse41(const float* a, const float* b, std::size_t n);
// AVX2 without FMA: the fused multiply-add is evaluated exactly in doubles.
float dot_avx2(const float* a, const float* b, std::size_t n);
float l2_avx2(const float* a, const float* b, std::size_t n);
// AVX2 on processors that also have FMA; same bits as the two above.
float dot_avx2_fma(const float* a, const float* b, std::size_t n);
float l2_avx2_fma(const float* a, const float* b, std::size_t n);
float dot_avx512(const float* a, const float* b, std::size_t n);
float l2_avx512(const float* a, const float* b, std::size_t n);

// The row-batched forms of the kernels above, variant for variant.
void dot_rows_default(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                      float* out);
void l2_rows_default(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                     float* out);
void dot_rows_sse41(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                    float* out);
void l2_rows_sse41(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                   float* out);
void dot_rows_avx2(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                   float* out);
void l2_rows_avx2(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                  float* out);
void dot_rows_avx2_fma(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                       float* out);
void l2_rows_avx2_fma(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                      float* out);
void dot_rows_avx512(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                     float* out);
void l2_rows_avx512(const float* q, const float* const* rows, std::size_t count, std::size_t n,
                    float* out);

// True when the processor has FMA (the AVX2 variant then uses its fused
// functions).
bool cpu_has_fma();

}  // namespace quorvex::distance::detail
