// The bound arithmetic of range queries over columns: bounds in a column's
// order-preserving u64 space (or over IPv6 addresses) turned into inclusive
// value ranges, and numeric bounds of one type carried into the u64 space of
// a column of another type.
//
// "Nothing matches" is written as a lower bound `Excluded`(2^64 - 1) or an
// upper bound `Excluded`(0), which `bound_to_value_range` recognises before
// it adds or subtracts one.
//
// Pure functions; any thread; nothing fails.
#pragma once

#include <cstdint>
#include <optional>

#include "tessary/columnar/column_type.h"
#include "tessary/columnar/column_values.h"
#include "tessary/common/bounds.h"
#include "tessary/common/ip_addr.h"

namespace tessary::query {

[[nodiscard]] Bound<std::uint64_t> match_nothing_lower_bound();
[[nodiscard]] Bound<std::uint64_t> match_nothing_upper_bound();

// [start, end] of a column with values in [min_value, max_value]: start is
// raised to min_value, end is not lowered. None when a bound leaves nothing
// (`Excluded` at the top as lower bound or at 0 as upper bound). The range
// may still be empty (start > end).
[[nodiscard]] std::optional<columnar::RangeInclusive<std::uint64_t>> bound_to_value_range(
    const BoundsRange<std::uint64_t>& bounds, std::uint64_t min_value, std::uint64_t max_value);

// The same over IPv6 addresses ordered as 128-bit unsigned numbers, without
// raising start: the range doc set handles ranges outside the column.
[[nodiscard]] std::optional<columnar::RangeInclusive<Ipv6Addr>> bound_range_inclusive_ip(
    const BoundsRange<Ipv6Addr>& bounds, const Ipv6Addr& min_value, const Ipv6Addr& max_value);

// f64 bounds carried into the u64 space of an I64 or U64 column: lower
// bounds round up, upper bounds round down, bounds beyond the type's ends
// become `Unbounded` or nothing, and NaN matches nothing.
[[nodiscard]] BoundsRange<std::uint64_t> transform_from_f64_bounds(columnar::NumericalType column_type,
                                                                   const BoundsRange<double>& bounds);

// Bounds whose values are the order-preserving u64 images of numbers of
// type `source`, carried into the u64 space of a column of type `column`.
[[nodiscard]] BoundsRange<std::uint64_t> convert_numerical_bounds(columnar::NumericalType source,
                                                                  columnar::NumericalType column,
                                                                  const BoundsRange<std::uint64_t>& bounds);

}  // namespace tessary::query
