// A fast reading of the commonest stored metadata: one flat JSON object
// whose values are short strings without escapes, integers, booleans or
// null, as `compact_json` writes them.
//
// Opening a large store parses every record's metadata, and the general
// parser spent most of that time per character and per value. This reader
// handles only that narrow form and gives up (none) on anything else: a
// nested value, a fraction or exponent, an escape, a byte outside printable
// ASCII, a repeated key, an integer of more than 18 digits, or text that is
// not JSON at all. The caller then parses the text in full, so the outcome
// is the general parser's in every case; where this reader answers, its
// value is the one the general parser followed by `normalize` gives, down
// to each number's kind. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "src/common/json_value.h"

namespace quorvex {

[[nodiscard]] std::optional<Json> parse_flat_json_object(std::span<const std::uint8_t> text);

}  // namespace quorvex
