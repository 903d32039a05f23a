// The shared renderings of values inside messages.
//
// Messages that show a value "in debug form" use these helpers so that the
// same value reads the same in every subsystem:
//   debug_str("a\"b")           -> "a\"b" (with the quotes)
//   debug_option_str(nullopt)   -> None,  debug_option_str("x") -> Some("x")
//   debug_list(bytes)           -> [86, 75, 83, 69, 71, 0, 0, 0]
//   format_f32(2.0f)            -> 2,  format_f32(0.1f) -> 0.1
//
// Pure functions; safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace quorvex {

// The text between double quotes, with \\ \" \n \r \t \0 escaped, every other
// control character (U+0000..U+001F, U+007F..U+009F) as \u{hex} in lower-case
// hex without leading zeros, and bytes that are not part of valid UTF-8 as
// \xNN. Everything else, non-ASCII letters included, is copied as it is.
[[nodiscard]] std::string debug_str(std::string_view text);
void append_debug_str(std::string& out, std::string_view text);

// None, or Some(...) around the quoted text.
[[nodiscard]] std::string debug_option_str(const std::optional<std::string>& text);

// A bracketed, comma-separated list of decimal values, for any range of
// integers (a span, a vector, an array of bytes).
template <std::ranges::input_range Range>
  requires std::integral<std::ranges::range_value_t<Range>>
[[nodiscard]] std::string debug_list(const Range& values) {
  using T = std::ranges::range_value_t<Range>;
  std::string out = "[";
  bool first = true;
  for (const T value : values) {
    if (!first) out += ", ";
    first = false;
    // Widen so that 8-bit values print as numbers, not characters.
    if constexpr (std::is_signed_v<T>) {
      out += fmt::format("{}", static_cast<long long>(value));
    } else {
      out += fmt::format("{}", static_cast<unsigned long long>(value));
    }
  }
  out += ']';
  return out;
}

// Shortest decimal text that reads back as the same value, in plain
// positional notation (never an exponent), without a fraction when the
// value is integral: 2 for 2.0, 0.1, -0 for negative zero, 1e20 as
// 100000000000000000000. Non-finite values are "NaN" (either sign), "inf"
// and "-inf".
[[nodiscard]] std::string format_f32(float value);
[[nodiscard]] std::string format_f64(double value);

}  // namespace quorvex
