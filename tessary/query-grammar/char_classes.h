// The character classes of the user query language, over Unicode scalar
// values.
//
// `UNICODE_WHITE_SPACE` is the Unicode White_Space property (25 code points),
// kept here as the one table that every text-trimming step of the engine
// uses. The grammar's own whitespace is narrower: space, tab, line feed and
// carriage return only.
//
// Pure; safe from any thread.
#pragma once

#include <array>

namespace tessary::query_grammar {

inline constexpr std::array<char32_t, 25> UNICODE_WHITE_SPACE = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

[[nodiscard]] constexpr bool is_unicode_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  for (const char32_t w : UNICODE_WHITE_SPACE) {
    if (w == c) return true;
  }
  return false;
}

// Space, tab, line feed, carriage return.
[[nodiscard]] constexpr bool is_grammar_whitespace(char32_t c) noexcept {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r';
}

[[nodiscard]] constexpr bool is_ascii_digit(char32_t c) noexcept { return c >= U'0' && c <= U'9'; }

// Characters a field name must escape: space ! " ' ( ) * + : [ \ ] ^ ` { }.
[[nodiscard]] constexpr bool is_field_special(char32_t c) noexcept {
  switch (c) {
    case U' ':
    case U'!':
    case U'"':
    case U'\'':
    case U'(':
    case U')':
    case U'*':
    case U'+':
    case U':':
    case U'[':
    case U'\\':
    case U']':
    case U'^':
    case U'`':
    case U'{':
    case U'}':
      return true;
    default:
      return false;
  }
}

// Unicode whitespace and " ' ( ) : [ \ ] ^ ` { }.
[[nodiscard]] constexpr bool is_word_stop(char32_t c) noexcept {
  switch (c) {
    case U'"':
    case U'\'':
    case U'(':
    case U')':
    case U':':
    case U'[':
    case U'\\':
    case U']':
    case U'^':
    case U'`':
    case U'{':
    case U'}':
      return true;
    default:
      return is_unicode_white_space(c);
  }
}

// The word stops and the hyphen-minus.
[[nodiscard]] constexpr bool is_word_start_stop(char32_t c) noexcept { return c == U'-' || is_word_stop(c); }

// Unicode whitespace and " ( ) [ ] { }.
[[nodiscard]] constexpr bool is_relaxed_stop(char32_t c) noexcept {
  switch (c) {
    case U'"':
    case U'(':
    case U')':
    case U'[':
    case U']':
    case U'{':
    case U'}':
      return true;
    default:
      return is_unicode_white_space(c);
  }
}

// The relaxed stops and the grave accent.
[[nodiscard]] constexpr bool is_relaxed_start_stop(char32_t c) noexcept { return c == U'`' || is_relaxed_stop(c); }

}  // namespace tessary::query_grammar
