/*
 * Checks type codes and converts numbers between the numerical types, giving up rather than
 * rounding or wrapping. The conversions between codes and enums rest on the numbering: the three
 * numerical types have the same codes, 0 to 2, in both enums. `convert_exactly` dispatches on the
 * type a value holds, then tests the range of the target before it casts.
 */
#include "tessary/columnar/column_type.h"

#include <cmath>

#include <fmt/format.h>

#include "src/common/debug_format.h"

namespace tessary::columnar {

quorvex::Result<ColumnType, InvalidData> column_type_try_from_code(std::uint8_t code) noexcept {
  // The codes run without a gap from 0 to DateTime, so one upper bound is enough before the cast.
  if (code > to_code(ColumnType::DateTime)) return quorvex::make_error(InvalidData{});
  return static_cast<ColumnType>(code);
}

quorvex::Result<NumericalType, InvalidData> numerical_type_try_from_code(std::uint8_t code) noexcept {
  if (code > to_code(NumericalType::F64)) return quorvex::make_error(InvalidData{});
  return static_cast<NumericalType>(code);
}

std::optional<NumericalType> numerical_type(ColumnType type) noexcept {
  if (to_code(type) > to_code(NumericalType::F64)) return std::nullopt;
  return static_cast<NumericalType>(to_code(type));
}

std::string to_string(ColumnType type) {
  static constexpr const char* NAMES[] = {"I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime"};
  // The mask keeps the index within the eight names even for an enum value cast from a larger
  // number.
  return NAMES[to_code(type) & 7];
}

std::string to_string(NumericalType type) {
  static constexpr const char* NAMES[] = {"I64", "U64", "F64"};
  return NAMES[to_code(type) % 3];
}

std::optional<NumericalValue> NumericalValue::convert_exactly(NumericalType type) const noexcept {
  // From here on the target differs from the held type, so each branch below has two targets left
  // to tell apart.
  if (numerical_type() == type) return *this;
  // 2^63 and 2^64 as doubles: the first values beyond i64 and u64.
  constexpr double TWO_63 = 9223372036854775808.0;
  constexpr double TWO_64 = 18446744073709551616.0;
  // Integers up to 2^53 in magnitude are exact in f64.
  constexpr std::uint64_t F64_EXACT = std::uint64_t{1} << 53;
  if (const auto* v = as_i64()) {
    if (type == NumericalType::U64) {
      if (*v < 0) return std::nullopt;
      return u64(static_cast<std::uint64_t>(*v));
    }
    // Negating as unsigned avoids the overflow that -INT64_MIN would cause; its magnitude comes
    // out as 2^63.
    const std::uint64_t magnitude = *v < 0 ? 0 - static_cast<std::uint64_t>(*v) : static_cast<std::uint64_t>(*v);
    if (magnitude > F64_EXACT) return std::nullopt;
    return f64(static_cast<double>(*v));
  }
  if (const auto* v = as_u64()) {
    if (type == NumericalType::I64) {
      if (*v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
      return i64(static_cast<std::int64_t>(*v));
    }
    if (*v > F64_EXACT) return std::nullopt;
    return f64(static_cast<double>(*v));
  }
  const double v = *as_f64();
  // Rejects NaN, the infinities and fractions such as 2.5.
  if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
  if (type == NumericalType::I64) {
    // The bounds are uneven because -2^63 is an i64 and 2^63 is not. The test must come before the
    // cast, which is undefined for a double out of range.
    if (v < -TWO_63 || v >= TWO_63) return std::nullopt;
    return i64(static_cast<std::int64_t>(v));
  }
  if (v < 0 || v >= TWO_64) return std::nullopt;
  return u64(static_cast<std::uint64_t>(v));
}

std::string NumericalValue::debug_string() const {
  if (const auto* v = as_i64()) return fmt::format("I64({})", *v);
  if (const auto* v = as_u64()) return fmt::format("U64({})", *v);
  return fmt::format("F64({})", quorvex::format_f64(*as_f64()));
}

}  // namespace tessary::columnar
