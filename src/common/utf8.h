// Strict UTF-8 validation, lossy decoding, and the encoding of one code point.
//
// The validator accepts exactly the well-formed sequences of the Unicode
// standard: no over-long forms, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF. Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Writes the UTF-8 form of `cp` to `out` and returns its length (1 to 4).
// Precondition: cp <= 0x10FFFF. A surrogate gets the three bytes its number
// gives, which are not valid UTF-8: callers that must produce valid text
// refuse surrogates first.
inline std::size_t encode_utf8(char32_t cp, std::uint8_t out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<std::uint8_t>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
    out[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
    out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
  out[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  return 4;
}

// Appends the UTF-8 form of `cp` to `out`; same precondition as encode_utf8.
inline void append_utf8(std::string& out, char32_t cp) {
  std::uint8_t bytes[4];
  const std::size_t n = encode_utf8(cp, bytes);
  out.append(reinterpret_cast<const char*>(bytes), n);
}

}  // namespace quorvex
