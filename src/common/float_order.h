// The three orders over floating-point values used by the system. Every sort
// or heap over distances and scores names one of them; none uses a plain `<`
// (which is not an order once NaN appears).
//
// 1. Candidate order (`candidate_distance_cmp`, `candidate_cmp`): the order of
//    HNSW search candidates. Numbers in numeric order with -0 equal to +0;
//    every NaN, whatever its sign or payload, is equal to every other NaN and
//    above every number (+inf included). Full candidates then break ties by
//    node id, ascending.
// 2. Total order with NaN last (`total_cmp_nan_last`): the IEEE 754 total
//    order on numbers (-inf < ... < -0 < +0 < ... < +inf), and every NaN,
//    of either sign, equal to every other NaN and after +inf.
// 3. Full total order (`total_cmp`): IEEE 754 totalOrder on the bit patterns:
//    negative NaNs < -inf < negative numbers < -0 < +0 < positive numbers <
//    +inf < positive NaNs; NaNs are ordered by payload. Two values compare
//    equal exactly when their bits are equal.
//
// All functions are pure and safe from any thread. The `_less` forms are the
// strict-weak-ordering predicates for std::sort, std::stable_sort and heaps.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>

namespace quorvex {

namespace detail {

// Maps the bit pattern to a signed integer whose numeric order is the IEEE
// totalOrder: negative values have their magnitude bits flipped. Written with
// unsigned arithmetic so nothing depends on signed shifts.
inline std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const std::uint32_t flip = (std::uint32_t{0} - (bits >> 31)) >> 1;
  return static_cast<std::int32_t>(bits ^ flip);
}

inline std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const std::uint64_t flip = (std::uint64_t{0} - (bits >> 63)) >> 1;
  return static_cast<std::int64_t>(bits ^ flip);
}

template <class F>
std::weak_ordering nan_greatest_cmp(F a, F b) {
  const bool a_nan = a != a;
  const bool b_nan = b != b;
  if (a_nan || b_nan) return a_nan == b_nan ? std::weak_ordering::equivalent
                             : a_nan        ? std::weak_ordering::greater
                                            : std::weak_ordering::less;
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;  // includes -0 == +0
}

template <class F>
std::weak_ordering total_nan_last_cmp(F a, F b) {
  const bool a_nan = a != a;
  const bool b_nan = b != b;
  if (a_nan || b_nan) return a_nan == b_nan ? std::weak_ordering::equivalent
                             : a_nan        ? std::weak_ordering::greater
                                            : std::weak_ordering::less;
  return total_order_key(a) <=> total_order_key(b);
}

}  // namespace detail

// 1. Candidate order of distances.
[[nodiscard]] inline std::weak_ordering candidate_distance_cmp(float a, float b) {
  return detail::nan_greatest_cmp(a, b);
}
[[nodiscard]] inline std::weak_ordering candidate_distance_cmp(double a, double b) {
  return detail::nan_greatest_cmp(a, b);
}
[[nodiscard]] inline bool candidate_distance_less(float a, float b) {
  return candidate_distance_cmp(a, b) < 0;
}
[[nodiscard]] inline bool candidate_distance_less(double a, double b) {
  return candidate_distance_cmp(a, b) < 0;
}

// 1. Candidate order of (distance, node id) pairs: distance first, then id.
[[nodiscard]] inline std::weak_ordering candidate_cmp(float distance_a, std::uint32_t id_a,
                                                      float distance_b, std::uint32_t id_b) {
  const std::weak_ordering by_distance = candidate_distance_cmp(distance_a, distance_b);
  if (by_distance != 0) return by_distance;
  return id_a <=> id_b;
}
[[nodiscard]] inline bool candidate_less(float distance_a, std::uint32_t id_a, float distance_b,
                                         std::uint32_t id_b) {
  return candidate_cmp(distance_a, id_a, distance_b, id_b) < 0;
}

// 2. IEEE total order with every NaN last.
[[nodiscard]] inline std::weak_ordering total_cmp_nan_last(float a, float b) {
  return detail::total_nan_last_cmp(a, b);
}
[[nodiscard]] inline std::weak_ordering total_cmp_nan_last(double a, double b) {
  return detail::total_nan_last_cmp(a, b);
}
[[nodiscard]] inline bool total_less_nan_last(float a, float b) {
  return total_cmp_nan_last(a, b) < 0;
}
[[nodiscard]] inline bool total_less_nan_last(double a, double b) {
  return total_cmp_nan_last(a, b) < 0;
}

// 3. Full IEEE 754 total order.
[[nodiscard]] inline std::strong_ordering total_cmp(float a, float b) {
  return detail::total_order_key(a) <=> detail::total_order_key(b);
}
[[nodiscard]] inline std::strong_ordering total_cmp(double a, double b) {
  return detail::total_order_key(a) <=> detail::total_order_key(b);
}
[[nodiscard]] inline bool total_less(float a, float b) { return total_cmp(a, b) < 0; }
[[nodiscard]] inline bool total_less(double a, double b) { return total_cmp(a, b) < 0; }

}  // namespace quorvex
