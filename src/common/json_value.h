// The JSON value of record metadata, edge metadata and filter operands.
//
// Values are `nlohmann::json` (objects keep their keys in ascending byte
// order). A number is one of three kinds, and the kind is part of equality:
// a non-negative integer (stored unsigned), a negative integer (stored
// signed), or a floating-point number. nlohmann's own `==` treats 5 and 5.0
// as equal and is therefore never used to compare values in this system:
// `strict_equal` is. Every value that enters the system goes through
// `normalize` so that a non-negative integer is always stored unsigned.
//
// All functions are pure and thread-safe on distinct values; none recurses,
// so arbitrarily deep values cannot exhaust the stack.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "src/common/result.h"

namespace quorvex {

using Json = nlohmann::json;

// Strict JSON equality: values of different JSON types are never equal; an
// integer never equals a floating-point number (5 != 5.0, true != 1);
// integers compare by value whatever their storage (signed or unsigned);
// floating-point numbers compare under IEEE rules (0.0 == -0.0); strings
// byte-wise; arrays element-wise in order; objects by key set and values.
[[nodiscard]] bool strict_equal(const Json& a, const Json& b);

// Rewrites every non-negative integer stored signed, at any depth, as
// unsigned. Everything else is left as it is.
void normalize(Json& value);
[[nodiscard]] Json normalized(Json value);

// The value of a JSON number as a double (integers rounded to the nearest
// double); none for anything that is not a number.
[[nodiscard]] std::optional<double> number_as_double(const Json& value);

// Metadata deeper than this is refused when read from a file. Writers refuse
// anything beyond 512 levels, and copying or writing a value recurses once
// per level, so a deeper value can only come from a damaged file and would
// exhaust the stack later.
inline constexpr int MAX_STORED_JSON_DEPTH = 1024;

// Parses metadata text read from a file and normalizes it: none when the text
// is not exactly one JSON value or nests deeper than MAX_STORED_JSON_DEPTH.
[[nodiscard]] std::optional<Json> parse_stored_json(std::span<const std::uint8_t> text);

// The compact JSON text of a value; the encoder's message on failure (a
// string that is not UTF-8).
[[nodiscard]] Result<std::string, std::string> compact_json(const Json& value);

}  // namespace quorvex
