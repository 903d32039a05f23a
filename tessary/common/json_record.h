// Lenient reading of the engine's JSON records.
//
// A record (what the messages call a "struct") is read from a parsed
// `json::Value` under these rules:
// - as an object, members may come in any order, members of other names are
//   skipped whatever their value, and a known member given twice is refused
//   with "duplicate field `x`";
// - as an array, the values are taken in declaration order; a record may
//   leave values off only at the end and only down to `min_array_len`, and
//   may not hold more values than it has fields ("invalid length N,
//   expected struct X with M elements");
// - any other value is refused with "invalid type: ..., expected struct X".
// Whether a missing member is an error ("missing field `x`") or takes its
// default is the caller's choice, field by field.
//
// Every error carries the position of the value (or key) it is about, so
// `Error::to_string` ends with " at line L column C".
//
// Thread safety: a `RecordReader` borrows the value it reads; both belong to
// one thread while reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessary/common/json.h"

namespace tessary::json {

class RecordReader {
 public:
  // Opens `value` as the record `struct_name` ("IndexSettings") with the
  // given field names in declaration order. `min_array_len` is the number
  // of leading values the array form must hold. `value` must outlive the
  // reader.
  [[nodiscard]] static Result<RecordReader> open(const Value& value, std::string_view struct_name,
                                                 std::span<const std::string_view> fields,
                                                 std::size_t min_array_len);
  [[nodiscard]] static Result<RecordReader> open(const Value& value, std::string_view struct_name,
                                                 std::initializer_list<std::string_view> fields,
                                                 std::size_t min_array_len) {
    return open(value, struct_name, std::span<const std::string_view>(fields.begin(), fields.size()),
                min_array_len);
  }

  // The value of field `index`, or null when the record does not give it
  // (a JSON null is returned as given).
  [[nodiscard]] const Value* get(std::size_t index) const noexcept { return values_[index]; }
  // The value of field `index`; absent: "missing field `name`".
  [[nodiscard]] Result<const Value*> require(std::size_t index) const;
  // True when the record was written as an array.
  [[nodiscard]] bool is_array_form() const noexcept { return array_form_; }
  // The record's own position (its closing bracket or brace).
  [[nodiscard]] Position position() const noexcept { return position_; }

 private:
  RecordReader(std::vector<const Value*> values, std::vector<std::string> names, bool array_form,
               Position position)
      : values_(std::move(values)), names_(std::move(names)), array_form_(array_form), position_(position) {}

  std::vector<const Value*> values_;
  std::vector<std::string> names_;
  bool array_form_;
  Position position_;
};

// Errors in the reader's wording, at the given value's position.
[[nodiscard]] Error invalid_type(const Value& value, std::string_view expected);
[[nodiscard]] Error invalid_value(const Value& value, std::string_view expected);
[[nodiscard]] Error missing_field(std::string_view name, Position position);
[[nodiscard]] Error duplicate_field(std::string_view name, Position position);
// "unknown variant `x`, expected one of `a`, `b`"
[[nodiscard]] Error unknown_variant(std::string_view found, std::span<const std::string_view> expected,
                                    Position position);
// A message of the caller's own (a bad UUID, an unsupported codec).
[[nodiscard]] Error custom(std::string message, Position position);

// Typed reads of one value; a wrong kind gives "invalid type: ..., expected
// <what>" and an integer outside the target range "invalid value: integer
// `N`, expected <type>".
[[nodiscard]] Result<bool> read_bool(const Value& value);
[[nodiscard]] Result<std::uint64_t> read_u64(const Value& value);
[[nodiscard]] Result<std::uint32_t> read_u32(const Value& value);
[[nodiscard]] Result<std::int64_t> read_i64(const Value& value);
// Any number, integers converted to the nearest double.
[[nodiscard]] Result<double> read_f64(const Value& value);
[[nodiscard]] Result<std::string> read_string(const Value& value);
// The index in `names` of the string `value`; another string gives the
// unknown-variant error, another kind "invalid type: ..., expected variant
// identifier".
[[nodiscard]] Result<std::size_t> read_variant(const Value& value, std::span<const std::string_view> names);
[[nodiscard]] inline Result<std::size_t> read_variant(const Value& value,
                                                      std::initializer_list<std::string_view> names) {
  return read_variant(value, std::span<const std::string_view>(names.begin(), names.size()));
}

}  // namespace tessary::json
