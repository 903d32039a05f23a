// Size estimates of combined doc sets, from their members' size hints.
//
// Both work in f64 and assume the members independent: a union of sizes s
// over n documents keeps 1 - prod(1 - 0.8 s / n) of them (the 0.8 allows
// for overlap), an intersection multiplies the first member's size by each
// further member's density, with a correlation factor of 1.2, 1.1, then 1.0
// per member. The result is rounded half away from zero, capped by what
// the members allow (n for a union, the smallest member for an
// intersection; either also when the estimate is NaN), and brought to u32
// without overflow. Pure.
#pragma once

#include <cstdint>
#include <span>

namespace tessary::docset {

// 0 when max_docs is 0.
[[nodiscard]] std::uint32_t estimate_union(std::span<const std::uint32_t> sizes, std::uint32_t max_docs);

// `sizes` in member order (the cheapest first); 0 when num_docs is 0 or
// there is no member.
[[nodiscard]] std::uint32_t estimate_intersection(std::span<const std::uint32_t> sizes, std::uint32_t num_docs);

}  // namespace tessary::docset
