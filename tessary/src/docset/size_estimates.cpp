/*
 * Estimates how many documents a combined doc set holds, working in doubles and converting to u32
 * only after clamping.
 */
#include "tessary/src/docset/size_estimates.h"

#include <algorithm>
#include <cmath>

#include "src/common/saturating_cast.h"

namespace tessary::docset {
namespace {

constexpr double U32_MAX = 4294967295.0;

}  // namespace

std::uint32_t estimate_union(std::span<const std::uint32_t> sizes, std::uint32_t max_docs) {
  const double n = max_docs;
  double p = 1.0;
  // p is the share of documents that no member matches: one member of 500 in 1000 leaves p at 0.6,
  // an estimate of 400.
  for (const std::uint32_t s : sizes) p = p * (1.0 - (static_cast<double>(s) / n) * 0.8);
  double e = std::round((1.0 - p) * n);
  // fmin/fmax return the other operand for a NaN one: a NaN estimate (0/0
  // over an empty segment) becomes max_docs.
  e = std::fmin(n, e);
  e = std::fmax(e, 0.0);
  e = std::fmin(e, U32_MAX);
  return quorvex::saturating_cast<std::uint32_t>(e);
}

std::uint32_t estimate_intersection(std::span<const std::uint32_t> sizes, std::uint32_t num_docs) {
  if (num_docs == 0 || sizes.empty()) return 0;
  const double n = num_docs;
  double estimate = sizes[0];
  double smallest = estimate;
  double factor = 1.3;
  for (const std::uint32_t h : sizes.subspan(1)) {
    // Lowered before use, so the second member gets 1.2: sizes 100 and 200 over 1000 give 100 *
    // 0.2 * 1.2 = 24.
    factor = std::max(factor - 0.1, 1.0);
    estimate = estimate * (static_cast<double>(h) / n) * factor;
    smallest = std::min(smallest, static_cast<double>(h));
  }
  const double r = std::round(estimate);
  double hint = std::isnan(r) ? smallest : std::min(smallest, r);
  hint = std::clamp(hint, 0.0, U32_MAX);
  return quorvex::saturating_cast<std::uint32_t>(hint);
}

}  // namespace tessary::docset
