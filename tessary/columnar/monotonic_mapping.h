// Order-preserving maps between column value types.
//
// `MonotonicallyMappableToU64<T>` turns each column value type into the u64
// form the value codecs store, such that a < b in T's order gives
// to_u64(a) < to_u64(b) and from_u64(to_u64(v)) == v:
//   u64       identity
//   u32       zero-extension; back: the low 32 bits
//   i64       two's-complement bits XOR 2^63 (-2^63 -> 0, 0 -> 2^63)
//   DateTime  its nanosecond timestamp, mapped as i64
//   f64       IEEE bits b: b XOR 2^63 when the sign is clear, NOT b when set;
//             the order is negative NaNs, -inf, negatives, -0.0, +0.0,
//             positives, +inf, positive NaNs
//   bool      false -> 0, true -> 1; back: u != 0
//
// A strictly monotonic function is a type with `External`, `Internal`,
// `mapping(External) -> Internal` and `inverse(Internal) -> External`:
//   StrictlyMonotonicMappingToInternal<T>   T -> u64 by to_u64
//   StrictlyMonotonicMappingInverter<M>     M the other way round
//   MapU64ToF64, MapI64ToF64                numeric conversion, rounded to
//                                           nearest; the inverses truncate
//                                           toward zero and saturate (NaN -> 0)
//   MapU64ToI64, MapI64ToU64                the same 64 bits
// The four numeric maps serve merges that convert a whole column to another
// numeric type; their inverses are not exact.
//
// Thread safety: stateless pure functions. Errors: none.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>

#include "src/common/saturating_cast.h"
#include "tessary/common/datetime.h"

namespace tessary::columnar {

inline constexpr std::uint64_t HIGHEST_BIT = std::uint64_t{1} << 63;

[[nodiscard]] constexpr std::uint64_t i64_to_u64(std::int64_t v) noexcept {
  return std::bit_cast<std::uint64_t>(v) ^ HIGHEST_BIT;
}
[[nodiscard]] constexpr std::int64_t u64_to_i64(std::uint64_t u) noexcept {
  return std::bit_cast<std::int64_t>(u ^ HIGHEST_BIT);
}
[[nodiscard]] constexpr std::uint64_t f64_to_u64(double v) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & HIGHEST_BIT) == 0 ? bits ^ HIGHEST_BIT : ~bits;
}
[[nodiscard]] constexpr double u64_to_f64(std::uint64_t u) noexcept {
  return std::bit_cast<double>((u & HIGHEST_BIT) != 0 ? u ^ HIGHEST_BIT : ~u);
}

template <class T>
struct MonotonicallyMappableToU64;

template <>
struct MonotonicallyMappableToU64<std::uint64_t> {
  static constexpr std::uint64_t to_u64(std::uint64_t v) noexcept { return v; }
  static constexpr std::uint64_t from_u64(std::uint64_t u) noexcept { return u; }
};
template <>
struct MonotonicallyMappableToU64<std::uint32_t> {
  static constexpr std::uint64_t to_u64(std::uint32_t v) noexcept { return v; }
  static constexpr std::uint32_t from_u64(std::uint64_t u) noexcept { return static_cast<std::uint32_t>(u); }
};
template <>
struct MonotonicallyMappableToU64<std::int64_t> {
  static constexpr std::uint64_t to_u64(std::int64_t v) noexcept { return i64_to_u64(v); }
  static constexpr std::int64_t from_u64(std::uint64_t u) noexcept { return u64_to_i64(u); }
};
template <>
struct MonotonicallyMappableToU64<DateTime> {
  static constexpr std::uint64_t to_u64(DateTime v) noexcept { return i64_to_u64(v.into_timestamp_nanos()); }
  static constexpr DateTime from_u64(std::uint64_t u) noexcept {
    return DateTime::from_timestamp_nanos(u64_to_i64(u));
  }
};
template <>
struct MonotonicallyMappableToU64<double> {
  static constexpr std::uint64_t to_u64(double v) noexcept { return f64_to_u64(v); }
  static constexpr double from_u64(std::uint64_t u) noexcept { return u64_to_f64(u); }
};
template <>
struct MonotonicallyMappableToU64<bool> {
  static constexpr std::uint64_t to_u64(bool v) noexcept { return v ? 1 : 0; }
  static constexpr bool from_u64(std::uint64_t u) noexcept { return u != 0; }
};

template <class M>
concept StrictlyMonotonicFn = requires(const M& m, const typename M::External& e, const typename M::Internal& i) {
  { m.mapping(e) } -> std::same_as<typename M::Internal>;
  { m.inverse(i) } -> std::same_as<typename M::External>;
};

template <class T>
struct StrictlyMonotonicMappingToInternal {
  using External = T;
  using Internal = std::uint64_t;
  constexpr Internal mapping(External v) const noexcept { return MonotonicallyMappableToU64<T>::to_u64(v); }
  constexpr External inverse(Internal u) const noexcept { return MonotonicallyMappableToU64<T>::from_u64(u); }
};

template <StrictlyMonotonicFn M>
struct StrictlyMonotonicMappingInverter {
  using External = typename M::Internal;
  using Internal = typename M::External;
  M orig_mapping{};
  constexpr Internal mapping(External v) const noexcept { return orig_mapping.inverse(v); }
  constexpr External inverse(Internal v) const noexcept { return orig_mapping.mapping(v); }
};

struct MapU64ToF64 {
  using External = std::uint64_t;
  using Internal = double;
  constexpr Internal mapping(External v) const noexcept { return static_cast<double>(v); }
  constexpr External inverse(Internal v) const noexcept { return quorvex::saturating_cast<std::uint64_t>(v); }
};

struct MapI64ToF64 {
  using External = std::int64_t;
  using Internal = double;
  constexpr Internal mapping(External v) const noexcept { return static_cast<double>(v); }
  constexpr External inverse(Internal v) const noexcept { return quorvex::saturating_cast<std::int64_t>(v); }
};

struct MapU64ToI64 {
  using External = std::uint64_t;
  using Internal = std::int64_t;
  constexpr Internal mapping(External v) const noexcept { return std::bit_cast<std::int64_t>(v); }
  constexpr External inverse(Internal v) const noexcept { return std::bit_cast<std::uint64_t>(v); }
};

struct MapI64ToU64 {
  using External = std::int64_t;
  using Internal = std::uint64_t;
  constexpr Internal mapping(External v) const noexcept { return std::bit_cast<std::uint64_t>(v); }
  constexpr External inverse(Internal v) const noexcept { return std::bit_cast<std::int64_t>(v); }
};

// The reader side of a value codec: u64 forms back to T.
template <class T>
using InternalToValue = StrictlyMonotonicMappingInverter<StrictlyMonotonicMappingToInternal<T>>;

}  // namespace tessary::columnar
