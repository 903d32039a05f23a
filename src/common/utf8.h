// Strict UTF-8 validation.
//
// Accepts exactly the well-formed sequences of the Unicode standard: no
// over-long forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
// Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvex {

// Where and how a byte string stops being UTF-8.
struct Utf8Error {
  // Length of the longest valid prefix.
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence found at `valid_up_to`; absent when the
  // input ends in the middle of a sequence that could still be completed.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  [[nodiscard]] std::string to_string() const;
};

// Absent when `bytes` is entirely valid UTF-8, else the first error.
[[nodiscard]] std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

[[nodiscard]] inline bool is_valid_utf8(std::string_view bytes) {
  return !find_utf8_error(bytes).has_value();
}

// Length of the well-formed sequence that starts at `bytes[pos]` (1 to 4),
// or 0 when none starts there. Precondition: pos < bytes.size().
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos);

// `bytes` as text: each maximal invalid sequence, and an incomplete one at
// the end, becomes U+FFFD; valid text is returned unchanged.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace quorvex
