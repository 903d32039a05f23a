/*
 * Turns range bounds into inclusive value ranges and carries numeric bounds between i64, u64 and
 * f64 columns. A bound is first converted to the column's type, one side at a time because lower
 * and upper bounds fall off the ends of a type differently, and `bound_to_value_range` then closes
 * the pair against the column's smallest and largest values. The two steps share the "nothing
 * matches" bounds, so an impossible bound passes through as an ordinary value and is recognised at
 * the end. IPv6 addresses take one step, as 128-bit numbers.
 */
#include "tessary/src/query/fast_field_range_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/common/saturating_cast.h"
#include "tessary/columnar/monotonic_mapping.h"

namespace tessary::query {
namespace {

using columnar::NumericalType;
using U64Bound = Bound<std::uint64_t>;
using u128 = unsigned __int128;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t I64_MAX_AS_U64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The first octet is the most significant, so numeric order equals the byte order of addresses:
// octets that are zero up to a final 1, 2 give 1 * 256 + 2 = 258.
u128 to_u128(const Ipv6Addr& addr) {
  u128 out = 0;
  for (const std::uint8_t octet : addr.octets) out = (out << 8) | octet;
  return out;
}

Ipv6Addr from_u128(u128 value) {
  Ipv6Addr out;
  // Filled from the last octet backwards, since each step takes the lowest byte; this makes it the
  // exact inverse of `to_u128`.
  for (int i = 15; i >= 0; --i) {
    out.octets[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
    value >>= 8;
  }
  return out;
}

// The u64 image in a column of type `column` of the integer `v` (exact).
std::uint64_t map_integer(NumericalType column, std::int64_t v) {
  return column == NumericalType::I64 ? columnar::i64_to_u64(v) : static_cast<std::uint64_t>(v);
}

// One f64 bound over an integer column. 2^64 (u64) and 2^63 (i64) are the
// first values above the type, so they count as "above the highest": the
// type's largest value converted to f64 rounds up to them, and taking them
// as in range would let `Excluded`(2^63) drop i64's largest value.
U64Bound f64_bound_to_integer(NumericalType column, const Bound<double>& bound, bool is_lower) {
  if (bound.is_unbounded()) return U64Bound::unbounded();
  const double v = *bound.value();
  const U64Bound nothing = is_lower ? match_nothing_lower_bound() : match_nothing_upper_bound();
  // NaN must be caught before the comparisons below: they are all false for it, so it would reach
  // the rounding and become a real bound.
  if (std::isnan(v)) return nothing;
  const bool is_i64 = column == NumericalType::I64;
  const double lowest = is_i64 ? -9223372036854775808.0 : 0.0;
  const double above_highest = is_i64 ? 9223372036854775808.0 : 18446744073709551616.0;
  // On a u64 column a lower bound of -3 excludes no value and an upper bound of -3 excludes them
  // all.
  if (v < lowest) return is_lower ? U64Bound::unbounded() : nothing;
  if (v >= above_highest) return is_lower ? nothing : U64Bound::included(U64_MAX);
  const auto mapped = [&](double integral) {
    return is_i64 ? columnar::i64_to_u64(quorvex::saturating_cast<std::int64_t>(integral))
                  : quorvex::saturating_cast<std::uint64_t>(integral);
  };
  if (std::trunc(v) == v) return U64Bound::with_kind(bound.kind(), mapped(v));
  // A fraction is always rounded into the range and included, whatever the bound's kind: above 2.5
  // becomes at least 3, and below 2.5 becomes at most 2. Keeping `Excluded` would lose the 3 or
  // the 2.
  return U64Bound::included(mapped(is_lower ? std::ceil(v) : std::floor(v)));
}

U64Bound i64_to_u64_column(const U64Bound& bound, bool is_lower) {
  if (bound.is_unbounded()) return bound;
  const std::int64_t v = columnar::u64_to_i64(*bound.value());
  if (is_lower) return v < 0 ? U64Bound::unbounded() : U64Bound::with_kind(bound.kind(), static_cast<std::uint64_t>(v));
  // Below 0 leaves no unsigned value, but at most 0 still leaves 0 itself, hence the different
  // tests for the two kinds.
  if ((bound.is_included() && v < 0) || (bound.is_excluded() && v <= 0)) return match_nothing_upper_bound();
  return U64Bound::with_kind(bound.kind(), static_cast<std::uint64_t>(v));
}

U64Bound u64_to_i64_column(const U64Bound& bound, bool is_lower) {
  if (bound.is_unbounded()) return bound;
  const std::uint64_t v = *bound.value();
  // A value of 2^63 or more is above every i64: as a lower bound it matches nothing, as an upper
  // bound it limits nothing. The test also keeps the cast below from turning it negative.
  if (v > I64_MAX_AS_U64) return is_lower ? match_nothing_lower_bound() : U64Bound::unbounded();
  return U64Bound::with_kind(bound.kind(), map_integer(NumericalType::I64, static_cast<std::int64_t>(v)));
}

// The value of `stored` (the u64 image of a number of type `source`) as f64.
double to_f64(NumericalType source, std::uint64_t stored) {
  switch (source) {
    case NumericalType::I64:
      return static_cast<double>(columnar::u64_to_i64(stored));
    case NumericalType::U64:
      return static_cast<double>(stored);
    case NumericalType::F64:
      break;
  }
  return columnar::u64_to_f64(stored);
}

}  // namespace

Bound<std::uint64_t> match_nothing_lower_bound() { return U64Bound::excluded(U64_MAX); }
Bound<std::uint64_t> match_nothing_upper_bound() { return U64Bound::excluded(0); }

std::optional<columnar::RangeInclusive<std::uint64_t>> bound_to_value_range(const BoundsRange<std::uint64_t>& bounds,
                                                                            std::uint64_t min_value,
                                                                            std::uint64_t max_value) {
  std::uint64_t start = min_value;
  if (const std::uint64_t* v = bounds.lower_bound.value()) {
    // Without this return, adding one would wrap to 0 and the range would begin at the bottom
    // instead of being empty.
    if (bounds.lower_bound.is_excluded() && *v == U64_MAX) return std::nullopt;
    start = bounds.lower_bound.is_excluded() ? *v + 1 : *v;
  }
  start = std::max(start, min_value);
  std::uint64_t end = max_value;
  if (const std::uint64_t* v = bounds.upper_bound.value()) {
    // Likewise, 0 - 1 would wrap to the largest u64 and match everything.
    if (bounds.upper_bound.is_excluded() && *v == 0) return std::nullopt;
    end = bounds.upper_bound.is_excluded() ? *v - 1 : *v;
  }
  // For a column of 10 to 20 and an upper bound of at most 5 this gives start 10 and end 5, so
  // callers must test for start > end.
  return columnar::RangeInclusive<std::uint64_t>{start, end};
}

std::optional<columnar::RangeInclusive<Ipv6Addr>> bound_range_inclusive_ip(const BoundsRange<Ipv6Addr>& bounds,
                                                                          const Ipv6Addr& min_value,
                                                                          const Ipv6Addr& max_value) {
  // An unbounded side takes the column's own end; a bounded side replaces it without being
  // compared with it.
  u128 start = to_u128(min_value);
  if (const Ipv6Addr* v = bounds.lower_bound.value()) {
    const u128 value = to_u128(*v);
    if (bounds.lower_bound.is_excluded() && value == ~u128{0}) return std::nullopt;
    start = bounds.lower_bound.is_excluded() ? value + 1 : value;
  }
  u128 end = to_u128(max_value);
  if (const Ipv6Addr* v = bounds.upper_bound.value()) {
    const u128 value = to_u128(*v);
    if (bounds.upper_bound.is_excluded() && value == 0) return std::nullopt;
    end = bounds.upper_bound.is_excluded() ? value - 1 : value;
  }
  return columnar::RangeInclusive<Ipv6Addr>{from_u128(start), from_u128(end)};
}

BoundsRange<std::uint64_t> transform_from_f64_bounds(NumericalType column_type, const BoundsRange<double>& bounds) {
  return BoundsRange<std::uint64_t>(f64_bound_to_integer(column_type, bounds.lower_bound, true),
                                    f64_bound_to_integer(column_type, bounds.upper_bound, false));
}

BoundsRange<std::uint64_t> convert_numerical_bounds(NumericalType source, NumericalType column,
                                                    const BoundsRange<std::uint64_t>& bounds) {
  if (source == column) return bounds;
  if (column == NumericalType::F64) {
    // The value goes through f64 because the u64 images of two types are not comparable: the same
    // number has a different image in each.
    return bounds.map_bound([&](std::uint64_t v) { return columnar::f64_to_u64(to_f64(source, v)); });
  }
  if (source == NumericalType::F64) {
    return transform_from_f64_bounds(column, bounds.map_bound([](std::uint64_t v) { return columnar::u64_to_f64(v); }));
  }
  if (source == NumericalType::I64) {
    return BoundsRange<std::uint64_t>(i64_to_u64_column(bounds.lower_bound, true),
                                      i64_to_u64_column(bounds.upper_bound, false));
  }
  // Only u64 bounds on an i64 column are left here, as equal types and f64 on either side have
  // returned above.
  return BoundsRange<std::uint64_t>(u64_to_i64_column(bounds.lower_bound, true),
                                    u64_to_i64_column(bounds.upper_bound, false));
}

}  // namespace tessary::query
