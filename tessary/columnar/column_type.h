// The types of columns and of the numbers a column writer records.
//
// `ColumnType` is one byte in the columnar file: the last byte of every
// column key (docs/format/tessary_columnar.md). `NumericalType` names the
// three numerical column types with the same codes, and `NumericalValue`
// carries one number with its own type until the column's type is settled
// at serialization.
//
// Thread safety: plain values. Errors: `try_from_code` reports an unknown
// code as the unit error `InvalidData`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "src/common/result.h"

namespace tessary::columnar {

enum class ColumnType : std::uint8_t {
  I64 = 0,
  U64 = 1,
  F64 = 2,
  Bytes = 3,
  Str = 4,
  Bool = 5,
  IpAddr = 6,
  DateTime = 7,
};

enum class NumericalType : std::uint8_t { I64 = 0, U64 = 1, F64 = 2 };

// The unit error of code conversions; its debug text is "InvalidData".
struct InvalidData {
  friend bool operator==(const InvalidData&, const InvalidData&) = default;
};
[[nodiscard]] inline std::string to_string(InvalidData) { return "InvalidData"; }

[[nodiscard]] constexpr std::uint8_t to_code(ColumnType type) noexcept { return static_cast<std::uint8_t>(type); }
[[nodiscard]] constexpr std::uint8_t to_code(NumericalType type) noexcept { return static_cast<std::uint8_t>(type); }

// Codes 0 to 7.
[[nodiscard]] quorvex::Result<ColumnType, InvalidData> column_type_try_from_code(std::uint8_t code) noexcept;
// Codes 0 to 2.
[[nodiscard]] quorvex::Result<NumericalType, InvalidData> numerical_type_try_from_code(std::uint8_t code) noexcept;

// The numerical type of I64, U64 and F64; none for the others.
[[nodiscard]] std::optional<NumericalType> numerical_type(ColumnType type) noexcept;
[[nodiscard]] constexpr ColumnType to_column_type(NumericalType type) noexcept {
  return static_cast<ColumnType>(to_code(type));
}

// "I64", "U64", "F64", "Bytes", "Str", "Bool", "IpAddr", "DateTime".
[[nodiscard]] std::string to_string(ColumnType type);
// "I64", "U64", "F64".
[[nodiscard]] std::string to_string(NumericalType type);

class NumericalValue {
 public:
  [[nodiscard]] static NumericalValue i64(std::int64_t v) noexcept { return NumericalValue(v); }
  [[nodiscard]] static NumericalValue u64(std::uint64_t v) noexcept { return NumericalValue(v); }
  [[nodiscard]] static NumericalValue f64(double v) noexcept { return NumericalValue(v); }

  [[nodiscard]] NumericalType numerical_type() const noexcept { return static_cast<NumericalType>(value_.index()); }
  [[nodiscard]] const std::int64_t* as_i64() const noexcept { return std::get_if<std::int64_t>(&value_); }
  [[nodiscard]] const std::uint64_t* as_u64() const noexcept { return std::get_if<std::uint64_t>(&value_); }
  [[nodiscard]] const double* as_f64() const noexcept { return std::get_if<double>(&value_); }

  // The value as `type` when the conversion is exact (an integral F64 within
  // range, a non-negative I64 as U64, a U64 below 2^63 as I64, an integer
  // that f64 holds without rounding); none otherwise.
  [[nodiscard]] std::optional<NumericalValue> convert_exactly(NumericalType type) const noexcept;

  // "I64(v)", "U64(v)", "F64(v)".
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const NumericalValue&, const NumericalValue&) = default;

 private:
  template <class T>
  explicit NumericalValue(T v) noexcept : value_(v) {}
  std::variant<std::int64_t, std::uint64_t, double> value_;
};

}  // namespace tessary::columnar
