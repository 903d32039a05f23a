#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/common/invariant.h"
#include "src/distance/fma_emulation.h"
#include "src/distance/kernel_variants.h"
#include "src/distance/ops.h"

namespace quorvex::distance {
namespace {

// An independent statement of the summation structure. Every rounding is
// written out through doubles or std::fma, so the oracle itself cannot be
// changed by a build that contracts or fuses operations.
float add_f(float a, float b) { return static_cast<float>(static_cast<double>(a) + b); }
float sub_f(float a, float b) { return static_cast<float>(static_cast<double>(a) - b); }
float mul_f(float a, float b) { return static_cast<float>(static_cast<double>(a) * b); }

float oracle(const std::vector<float>& a, const std::vector<float>& b, bool squared_diff,
             bool fused = true) {
  const std::size_t n = a.size();
  auto term = [&](std::size_t i, float acc) {
    const float x = squared_diff ? sub_f(a[i], b[i]) : a[i];
    const float y = squared_diff ? x : b[i];
    return fused ? std::fma(x, y, acc) : add_f(acc, mul_f(x, y));
  };
  std::size_t lanes = n >= 16 ? 16 : n >= 8 ? 8 : n >= 4 ? 4 : 0;
  if (lanes == 0) {
    float s = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float x = squared_diff ? sub_f(a[i], b[i]) : a[i];
      s = add_f(s, mul_f(x, squared_diff ? x : b[i]));
    }
    return s;
  }
  const std::size_t chunks = n / lanes;
  std::vector<std::vector<float>> acc(4, std::vector<float>(lanes, 0.0f));
  for (std::size_t c = 0; c < chunks; ++c) {
    const std::size_t slot = c < chunks / 4 * 4 ? c % 4 : 0;
    for (std::size_t l = 0; l < lanes; ++l) acc[slot][l] = term(c * lanes + l, acc[slot][l]);
  }
  float s = 0.0f;
  for (std::size_t l = 0; l < lanes; ++l) {
    const float v = add_f(add_f(add_f(acc[0][l], acc[1][l]), acc[2][l]), acc[3][l]);
    s = l == 0 ? v : add_f(s, v);
  }
  for (std::size_t i = chunks * lanes; i < n; ++i) s = term(i, s);
  return s;
}

std::vector<float> random_vector(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng) * 1.37f + 0.001f;
  return v;
}

struct Implementation {
  std::string name;
  detail::KernelFn dot;
  detail::KernelFn l2;
  bool supported;
};

std::vector<Implementation> implementations() {
  const bool avx2 = kernel_variant_supported(KernelVariant::Avx2);
  return {
      {"default", detail::dot_default, detail::l2_default, true},
      {"sse4.1", detail::dot_sse41, detail::l2_sse41,
       kernel_variant_supported(KernelVariant::Sse41)},
      {"avx2 (fma evaluated in doubles)", detail::dot_avx2, detail::l2_avx2, avx2},
      {"avx2 with fma", detail::dot_avx2_fma, detail::l2_avx2_fma, avx2 && detail::cpu_has_fma()},
      {"avx512", detail::dot_avx512, detail::l2_avx512,
       kernel_variant_supported(KernelVariant::Avx512)},
  };
}

const std::size_t LENGTHS[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33,
                               63, 64, 65, 79, 100, 128, 129, 768, 1536, 1537};

constexpr std::uint32_t SEEDS = 20;

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(Kernels, EveryVariantMatchesTheReferenceBitForBit) {
  for (const Implementation& impl : implementations()) {
    if (!impl.supported) continue;
    for (std::size_t n : LENGTHS) {
      for (std::uint32_t seed = 1; seed <= SEEDS; ++seed) {
        const auto a = random_vector(n, seed);
        const auto b = random_vector(n, seed + 100);
        SCOPED_TRACE(impl.name + " n=" + std::to_string(n) + " seed=" + std::to_string(seed));
        EXPECT_EQ(bits(impl.dot(a.data(), b.data(), n)), bits(oracle(a, b, false)));
        EXPECT_EQ(bits(impl.l2(a.data(), b.data(), n)), bits(oracle(a, b, true)));
      }
    }
  }
}

TEST(Kernels, PublicKernelsMatchUnderEveryForcedVariant) {
  const KernelVariant initial = active_kernel_variant();
  for (KernelVariant v : {KernelVariant::Default, KernelVariant::Sse41, KernelVariant::Avx2,
                          KernelVariant::Avx512}) {
    if (!force_kernel_variant_for_testing(v)) {
      EXPECT_FALSE(kernel_variant_supported(v));
      continue;
    }
    EXPECT_EQ(active_kernel_variant(), v);
    for (std::size_t n : LENGTHS) {
      const auto a = random_vector(n, 7);
      const auto b = random_vector(n, 8);
      SCOPED_TRACE(std::string(kernel_variant_name(v)) + " n=" + std::to_string(n));
      EXPECT_EQ(bits(dot_product(a, b)), bits(oracle(a, b, false)));
      EXPECT_EQ(bits(l2_distance_squared(a, b)), bits(oracle(a, b, true)));
      EXPECT_EQ(bits(norm_squared(a)), bits(dot_product(a, a)));
    }
  }
  ASSERT_TRUE(force_kernel_variant_for_testing(initial));
}

struct RowsImplementation {
  std::string name;
  detail::KernelFn dot;
  detail::KernelFn l2;
  detail::RowsKernelFn dot_rows;
  detail::RowsKernelFn l2_rows;
  bool supported;
};

std::vector<RowsImplementation> rows_implementations() {
  const bool avx2 = kernel_variant_supported(KernelVariant::Avx2);
  return {
      {"default", detail::dot_default, detail::l2_default, detail::dot_rows_default,
       detail::l2_rows_default, true},
      {"sse4.1", detail::dot_sse41, detail::l2_sse41, detail::dot_rows_sse41,
       detail::l2_rows_sse41, kernel_variant_supported(KernelVariant::Sse41)},
      {"avx2 (fma evaluated in doubles)", detail::dot_avx2, detail::l2_avx2, detail::dot_rows_avx2,
       detail::l2_rows_avx2, avx2},
      {"avx2 with fma", detail::dot_avx2_fma, detail::l2_avx2_fma, detail::dot_rows_avx2_fma,
       detail::l2_rows_avx2_fma, avx2 && detail::cpu_has_fma()},
      {"avx512", detail::dot_avx512, detail::l2_avx512, detail::dot_rows_avx512,
       detail::l2_rows_avx512, kernel_variant_supported(KernelVariant::Avx512)},
  };
}

// Row counts around the groups of four and eight the rows forms work in,
// with every size of a last, partly filled group.
const std::size_t ROW_COUNTS[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 16, 19};

// The rows forms must give each row exactly the single kernel's bits (the
// graph code mixes both for one query) and write nothing past out[count).
TEST(Kernels, RowsFormsMatchTheSingleKernelsBitForBit) {
  for (const RowsImplementation& impl : rows_implementations()) {
    if (!impl.supported) continue;
    for (std::size_t n : LENGTHS) {
      for (std::size_t count : ROW_COUNTS) {
        const auto q = random_vector(n, 3);
        std::vector<std::vector<float>> rows;
        std::vector<const float*> pointers;
        for (std::size_t i = 0; i < count; ++i) rows.push_back(random_vector(n, 200 + i));
        for (const auto& r : rows) pointers.push_back(r.data());
        SCOPED_TRACE(impl.name + " n=" + std::to_string(n) + " rows=" + std::to_string(count));
        for (const bool squared : {false, true}) {
          std::vector<float> out(count + 1, 42.0f);
          (squared ? impl.l2_rows : impl.dot_rows)(q.data(), pointers.data(), count, n, out.data());
          for (std::size_t i = 0; i < count; ++i) {
            const float single = (squared ? impl.l2 : impl.dot)(q.data(), rows[i].data(), n);
            EXPECT_EQ(bits(out[i]), bits(single)) << "row " << i << " squared " << squared;
          }
          EXPECT_EQ(out[count], 42.0f);
        }
      }
    }
  }
}

TEST(Kernels, PublicRowsFormsMatchUnderEveryForcedVariant) {
  const KernelVariant initial = active_kernel_variant();
  for (KernelVariant v : {KernelVariant::Default, KernelVariant::Sse41, KernelVariant::Avx2,
                          KernelVariant::Avx512}) {
    if (!force_kernel_variant_for_testing(v)) continue;
    for (std::size_t n : LENGTHS) {
      const auto q = random_vector(n, 11);
      std::vector<std::vector<float>> rows;
      std::vector<const float*> pointers;
      for (std::uint32_t i = 0; i < 6; ++i) rows.push_back(random_vector(n, 300 + i));
      for (const auto& r : rows) pointers.push_back(r.data());
      std::vector<float> dots(rows.size());
      std::vector<float> squares(rows.size());
      dot_product_rows(q, pointers, dots);
      l2_distance_squared_rows(q, pointers, squares);
      SCOPED_TRACE(std::string(kernel_variant_name(v)) + " n=" + std::to_string(n));
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(bits(dots[i]), bits(oracle(q, rows[i], false)));
        EXPECT_EQ(bits(squares[i]), bits(oracle(q, rows[i], true)));
      }
    }
  }
  ASSERT_TRUE(force_kernel_variant_for_testing(initial));
}

// The graph code measures a pair from whichever side has the other rows at
// hand (a new link against a list, or each list entry against the link), so
// every variant must give (a, b) and (b, a) the same bits, in its rows form
// too; opposite zeros and values whose difference or product rounds are
// where an asymmetric step would show.
TEST(Kernels, EveryVariantIsSymmetricInItsTwoVectors) {
  for (const RowsImplementation& impl : rows_implementations()) {
    if (!impl.supported) continue;
    for (std::size_t n : LENGTHS) {
      for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        auto a = random_vector(n, seed);
        const auto b = random_vector(n, seed + 50);
        if (n > 1) {
          a[0] = -0.0f;
          a[1] = b[1];
        }
        const float* a_row = a.data();
        const float* b_row = b.data();
        SCOPED_TRACE(impl.name + " n=" + std::to_string(n) + " seed=" + std::to_string(seed));
        for (const bool squared : {false, true}) {
          const detail::KernelFn single = squared ? impl.l2 : impl.dot;
          const detail::RowsKernelFn rows = squared ? impl.l2_rows : impl.dot_rows;
          float from_a = 0.0f;
          float from_b = 0.0f;
          rows(a.data(), &b_row, 1, n, &from_a);
          rows(b.data(), &a_row, 1, n, &from_b);
          EXPECT_EQ(bits(single(a.data(), b.data(), n)), bits(single(b.data(), a.data(), n)))
              << "squared " << squared;
          EXPECT_EQ(bits(from_a), bits(from_b)) << "squared " << squared;
        }
      }
    }
  }
}

// Inputs whose sums end at a zero or a special value, where skipping or
// reordering an addition of +0.0 would show in the sign bit or the result.
// Lengths from one 16-lane chunk (only the first accumulator written) to the
// round-robin ones; row counts that fill a group of four or eight, or leave
// places of a group empty.
TEST(Kernels, SignedZerosAndSpecialValuesMatchTheReference) {
  struct Case {
    const char* name;
    float q;
    float row;
  };
  const Case CASES[] = {
      {"products underflowing to -0", -1e-30f, 1e-30f},
      {"products underflowing to +0", 1e-30f, 1e-30f},
      {"equal values", 2.5f, 2.5f},
      {"negative zeros", -0.0f, -0.0f},
      {"opposite zeros", -0.0f, 0.0f},
      {"infinity", std::numeric_limits<float>::infinity(), 1.0f},
      {"nan", std::numeric_limits<float>::quiet_NaN(), 1.0f},
  };
  for (const RowsImplementation& impl : rows_implementations()) {
    if (!impl.supported) continue;
    for (const Case& c : CASES) {
      for (const std::size_t n : {4, 8, 16, 17, 48, 64, 65}) {
        const std::vector<float> q(n, c.q);
        const std::vector<float> row(n, c.row);
        const std::vector<const float*> pointers(8, row.data());
        SCOPED_TRACE(impl.name + " " + c.name + " n=" + std::to_string(n));
        for (const bool squared : {false, true}) {
          const float expected = oracle(q, row, squared);
          EXPECT_EQ(bits((squared ? impl.l2 : impl.dot)(q.data(), row.data(), n)), bits(expected));
          for (const std::size_t count : {1, 2, 3, 4, 5, 6, 7, 8}) {
            float out[8];
            (squared ? impl.l2_rows : impl.dot_rows)(q.data(), pointers.data(), count, n, out);
            for (std::size_t i = 0; i < count; ++i) {
              EXPECT_EQ(bits(out[i]), bits(expected)) << "squared " << squared << " rows " << count;
            }
          }
        }
      }
    }
  }
}

// The data above must be able to tell fused from unfused arithmetic, or the
// comparison would not catch a build that contracts a*b+c or drops an fma.
TEST(Kernels, TestDataSeparatesFusedFromUnfusedArithmetic) {
  for (std::size_t n : LENGTHS) {
    const std::size_t lanes = n >= 16 ? 16 : n >= 8 ? 8 : 4;
    // Every fused step starts from zero (a single chunk per accumulator and
    // no tail): fused and unfused agree, so nothing to show.
    if (n < 2 || (n % lanes == 0 && (n / lanes == 1 || n / lanes == 4))) continue;
    int differing = 0;
    for (std::uint32_t seed = 1; seed <= SEEDS; ++seed) {
      const auto a = random_vector(n, seed);
      const auto b = random_vector(n, seed + 100);
      if (n < 4) {
        // The reference rounds products and sums separately here.
        float fused = -0.0f;
        for (std::size_t i = 0; i < n; ++i) fused = std::fma(a[i], b[i], fused);
        differing += bits(fused) != bits(oracle(a, b, false));
      } else {
        differing += bits(oracle(a, b, false, true)) != bits(oracle(a, b, false, false));
      }
    }
    EXPECT_GT(differing, 0) << "n=" << n;
  }
}

TEST(Kernels, EmptySlicesGiveNegativeZero) {
  const std::vector<float> empty;
  EXPECT_EQ(bits(dot_product(empty, empty)), bits(-0.0f));
  EXPECT_EQ(bits(l2_distance_squared(empty, empty)), bits(-0.0f));
  EXPECT_EQ(bits(norm_squared(empty)), bits(-0.0f));
  EXPECT_TRUE(std::isnan(cosine_distance(empty, empty)));
}

// A size mismatch is a caller's bug: every build must stop it before a
// kernel reads or writes past the shorter span.
TEST(Kernels, MismatchedSizesAreABrokenInvariantInEveryBuild) {
  const std::vector<float> three = {1, 2, 3};
  const std::vector<float> four = {1, 2, 3, 4};
  const std::vector<const float*> rows = {three.data(), three.data()};
  std::vector<float> one_out(1);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {"dot_product", [&] { (void)dot_product(three, four); }, "dot_product: slices of unequal length"},
      {"l2_distance_squared", [&] { (void)l2_distance_squared(four, three); },
       "l2_distance_squared: slices of unequal length"},
      {"dot_product_rows", [&] { dot_product_rows(three, rows, one_out); },
       "dot_product_rows: output shorter than the rows"},
      {"l2_distance_squared_rows", [&] { l2_distance_squared_rows(three, rows, one_out); },
       "l2_distance_squared_rows: output shorter than the rows"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << " accepted mismatched sizes";
    } catch (const InvariantViolation& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(Kernels, CosineOfZeroVectorsIsNaN) {
  const std::vector<float> zero(5, 0.0f);
  const std::vector<float> v = {1, 2, 3, 4, 5};
  EXPECT_TRUE(std::isnan(cosine_distance(zero, v)));
  EXPECT_TRUE(std::isnan(cosine_distance(v, zero)));
  EXPECT_TRUE(std::isnan(cosine_distance_precomputed(v, v, 0.0f)));
  EXPECT_TRUE(std::isnan(cosine_distance_precomputed(v, zero, 3.0f)));
  EXPECT_NEAR(cosine_distance(v, v), 0.0f, 1e-6f);
  EXPECT_EQ(bits(cosine_distance_precomputed(v, v, std::sqrt(dot_product(v, v)))),
            bits(cosine_distance(v, v)));
  const std::vector<float> neg = {-1, -2, -3, -4, -5};
  EXPECT_NEAR(cosine_distance(v, neg), 2.0f, 1e-6f);
  EXPECT_EQ(l2_distance(v, neg), std::sqrt(l2_distance_squared(v, neg)));
}

TEST(Kernels, SelectionFollowsFeatureOrder) {
  const KernelVariant chosen = select_kernel_variant();
  EXPECT_TRUE(kernel_variant_supported(chosen));
  for (KernelVariant better : {KernelVariant::Avx512, KernelVariant::Avx2, KernelVariant::Sse41}) {
    if (better == chosen) break;
    EXPECT_FALSE(kernel_variant_supported(better)) << kernel_variant_name(better);
  }
}

// The double-based fma must equal the correctly rounded one everywhere,
// including cancellations, ties, subnormal results and overflow.
TEST(FmaEmulation, MatchesStdFma) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<std::uint32_t> any;
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  auto check = [](float a, float b, float c) {
    const float want = std::fma(a, b, c);
    const float got = fma_via_double(a, b, c);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(bits(got), bits(want)) << a << " " << b << " " << c;
    }
  };
  for (int i = 0; i < 200000; ++i) {
    check(std::bit_cast<float>(any(rng)), std::bit_cast<float>(any(rng)),
          std::bit_cast<float>(any(rng)));
    const float a = unit(rng), b = unit(rng);
    check(a, b, -mul_f(a, b));  // near-total cancellation
    check(a, b, std::ldexp(unit(rng), -30));
  }
  check(1.0f + std::ldexp(1.0f, -23), 1.0f - std::ldexp(1.0f, -24), -1.0f);
  check(1e-30f, 1e-10f, 0.0f);   // subnormal result
  check(3e38f, 10.0f, -1e38f);   // overflow
  check(-0.0f, 1.0f, -0.0f);
  check(0.0f, -1.0f, 0.0f);
}

}  // namespace
}  // namespace quorvex::distance
