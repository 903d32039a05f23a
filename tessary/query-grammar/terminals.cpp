/*
 * Recognises the lexical pieces of a query at a byte position and hands back their text or value.
 * The matching rules scan ahead with a local end and write the caller's position last, so after a
 * failure another rule can be tried at the same place. Rules with escapes work in two passes: the
 * first finds the raw extent and notes whether a backslash needs work, the second builds a cleaned
 * copy only in that case. Both passes must agree on what counts as an escape.
 */
#include "tessary/query-grammar/terminals.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "tessary/query-grammar/char_classes.h"
#include "tessary/query-grammar/grammar.h"
#include "tessary/query-grammar/utf8_cursor.h"

namespace tessary::query_grammar::detail {

namespace {

void append_char(std::string& out, std::string_view text, std::size_t pos, std::size_t len) {
  out.append(text.data() + pos, len);
}

// Past digits+ from `pos`, or `pos` itself when none.
std::size_t scan_digits(std::string_view text, std::size_t pos) noexcept {
  while (pos < text.size() && is_ascii_digit(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

// Past digits+ ["." digits+], or `pos` when no digit starts there.
std::size_t scan_decimal(std::string_view text, std::size_t pos) noexcept {
  const std::size_t end = scan_digits(text, pos);
  if (end == pos) return pos;
  // A dot counts only with a digit after it: "12.x" ends after "12" and leaves the dot to the
  // caller, while "1.5.2" ends after "1.5".
  if (end < text.size() && text[end] == '.') {
    const std::size_t frac_end = scan_digits(text, end + 1);
    if (frac_end > end + 1) return frac_end;
  }
  return end;
}

}  // namespace

void skip_ws(std::string_view text, std::size_t& pos) noexcept {
  while (pos < text.size() && is_grammar_whitespace(static_cast<unsigned char>(text[pos]))) ++pos;
}

bool skip_ws1(std::string_view text, std::size_t& pos) noexcept {
  const std::size_t start = pos;
  skip_ws(text, pos);
  return pos != start;
}

std::optional<std::string_view> negative_number(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '-') return std::nullopt;
  const std::size_t end = scan_decimal(text, pos + 1);
  // scan_decimal returns its own start when no digit is there, so a lone "-" and "-abc" are
  // refused.
  if (end == pos + 1) return std::nullopt;
  const std::string_view number = text.substr(pos, end - pos);
  pos = end;
  return number;
}

// The result is a view into the query text, valid only as long as that text is. Backslashes get no
// escape handling here.
std::optional<std::string_view> relaxed_word(std::string_view text, std::size_t& pos) {
  Utf8Char ch = char_at(text, pos);
  if (ch.c == END || is_relaxed_start_stop(ch.c)) return std::nullopt;
  std::size_t end = pos + ch.len;
  for (ch = char_at(text, end); ch.c != END && !is_relaxed_stop(ch.c); ch = char_at(text, end)) end += ch.len;
  const std::string_view result = text.substr(pos, end - pos);
  pos = end;
  return result;
}

bool word(std::string_view text, std::size_t& pos, std::string& out) {
  std::size_t end = pos;
  bool escaped = false;
  // One character of the word at `end`: a backslash with the character
  // after it, or a character that `stops` does not refuse.
  const auto take = [&](auto stops) {
    const Utf8Char ch = char_at(text, end);
    // Tested before the stop set, because a backslash is itself a start stop; otherwise no word
    // could begin with an escaped character.
    if (ch.c == U'\\') {
      const Utf8Char next = char_at(text, end + 1);
      // A backslash that ends the text is not taken: "foo\" yields the word foo and leaves the
      // backslash unread.
      if (next.c == END) return false;
      escaped = true;
      end += 1 + next.len;
      return true;
    }
    if (ch.c == END || stops(ch.c)) return false;
    end += ch.len;
    return true;
  };
  if (!take(is_word_start_stop)) return false;
  while (take(is_word_stop)) {
  }
  const std::string_view raw = text.substr(pos, end - pos);
  // Compared as written and as a whole: "ANDROID" passes, and so does "\AND", whose backslash
  // interpret_escape keeps before a letter.
  if (raw == "AND" || raw == "OR" || raw == "NOT" || raw == "IN") return false;
  pos = end;
  if (escaped) {
    out = interpret_escape(raw);
  } else {
    out.assign(raw);
  }
  return true;
}

namespace {

// Text between quotes `q`: a backslash is dropped and the next character
// kept, whatever it is.
bool quoted(std::string_view text, std::size_t& pos, char q, std::string& out) {
  if (pos >= text.size() || text[pos] != q) return false;
  std::size_t end = pos + 1;
  bool escaped = false;
  while (true) {
    const Utf8Char ch = char_at(text, end);
    if (ch.c == U'\\') {
      const Utf8Char next = char_at(text, end + 1);
      // Consuming the backslash together with its character is what stops an escaped quote from
      // closing the text.
      if (next.c == END) return false;  // no closing quote can follow
      escaped = true;
      end += 1 + next.len;
    } else if (ch.c == END) {
      return false;
    } else if (ch.c == static_cast<char32_t>(q)) {
      break;
    } else {
      end += ch.len;
    }
  }
  const std::string_view inner = text.substr(pos + 1, end - pos - 1);
  pos = end + 1;
  if (!escaped) {
    out.assign(inner);
    return true;
  }
  out.clear();
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size();) {
    // The first pass took backslashes in pairs with a character, so this step stays inside the
    // text. The character after it is copied without being tested again, so two backslashes give
    // one.
    if (inner[i] == '\\') ++i;
    const std::size_t len = char_at(inner, i).len;
    append_char(out, inner, i, len);
    i += len;
  }
  return true;
}

}  // namespace

std::optional<Delimiter> simple_term(std::string_view text, std::size_t& pos, std::string& out) {
  // Each alternative needs its own first character, and none of them can
  // start a word, so the first character picks the one alternative to try.
  switch (pos < text.size() ? text[pos] : '\0') {
    case '-':
      // Only the number is taken: "-5abc" gives "-5" and leaves "abc" to the caller.
      if (auto number = negative_number(text, pos)) {
        out.assign(*number);
        return Delimiter::None;
      }
      return std::nullopt;
    case '\'':
      if (quoted(text, pos, '\'', out)) return Delimiter::SingleQuotes;
      return std::nullopt;
    case '"':
      if (quoted(text, pos, '"', out)) return Delimiter::DoubleQuotes;
      return std::nullopt;
    // The end of the text also lands here, and word then fails on END.
    default:
      if (word(text, pos, out)) return Delimiter::None;
      return std::nullopt;
  }
}

std::optional<std::string> field_name(std::string_view text, std::size_t& pos) {
  std::size_t end = pos;
  bool escaped = false;
  // The first character is judged more strictly than the rest: a backslash here must escape a
  // special character, and an unescaped minus is refused.
  Utf8Char ch = char_at(text, end);
  if (ch.c == U'\\') {
    const Utf8Char next = char_at(text, end + 1);
    if (next.c == END || !is_field_special(next.c)) return std::nullopt;
    escaped = true;
    end += 1 + next.len;
  } else if (ch.c != END && !is_field_special(ch.c) && ch.c != U'-') {
    end += ch.len;
  } else {
    return std::nullopt;
  }
  while (true) {
    ch = char_at(text, end);
    if (ch.c == END) break;
    if (!is_field_special(ch.c)) {
      end += ch.len;
    } else if (ch.c == U'\\') {
      // Before a special the backslash escapes it; anywhere else it is
      // a character of the name.
      escaped = true;
      const Utf8Char next = char_at(text, end + 1);
      // When nothing is escaped only the backslash is consumed, and the next turn of the loop
      // judges the following character itself.
      end += next.c != END && is_field_special(next.c) ? 1 + next.len : 1;
    } else {
      break;
    }
  }
  // Remembered separately because end now moves on over the whitespace and the colon, which are
  // consumed but are not part of the name.
  const std::size_t name_end = end;
  skip_ws(text, end);
  if (end >= text.size() || text[end] != ':') return std::nullopt;
  ++end;
  skip_ws(text, end);

  const std::string_view raw = text.substr(pos, name_end - pos);
  pos = end;
  if (!escaped) return std::string(raw);
  std::string name;
  name.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '\\') {
      const Utf8Char next = char_at(raw, i + 1);
      // The same test as in the scan above: a backslash before a non-special character is not
      // skipped, so it is copied into the name.
      if (next.c != END && is_field_special(next.c)) ++i;
    }
    const std::size_t len = char_at(raw, i).len;
    append_char(name, raw, i, len);
    i += len;
  }
  return name;
}

std::optional<std::string> regex_pattern(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '/') return std::nullopt;
  std::size_t end = pos + 1;
  bool escaped = false;
  // Looking at single bytes is enough for "/" and the backslash, since neither occurs inside a
  // multi-byte UTF-8 character.
  while (end < text.size() && text[end] != '/') {
    if (text[end] == '\\' && end + 1 < text.size() && text[end + 1] == '/') {
      escaped = true;
      end += 2;
    } else {
      end += char_at(text, end).len;
    }
  }
  // Refuses an empty pattern, "//", and one whose closing slash never comes.
  if (end == pos + 1 || end >= text.size()) return std::nullopt;
  // What follows the closing slash decides whether this is a regular expression at all: "/a/b" is
  // refused.
  const Utf8Char after = char_at(text, end + 1);
  if (!(after.c == END || after.c == U')' || is_grammar_whitespace(after.c))) return std::nullopt;
  const std::string_view raw = text.substr(pos + 1, end - pos - 1);
  pos = end + 1;
  if (!escaped) return std::string(raw);
  std::string pattern;
  pattern.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Other backslashes belong to the regular expression and stay: "a\/b\d" becomes "a/b\d".
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '/') ++i;
    pattern.push_back(raw[i]);
  }
  return pattern;
}

std::optional<double> positive_float_number(std::string_view text, std::size_t& pos) {
  const std::size_t end = scan_decimal(text, pos);
  if (end == pos) return std::nullopt;
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data() + pos, text.data() + end, value, std::chars_format::fixed);
  // from_chars leaves value untouched in this case, so the result has to be chosen here.
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for an f64: the nearest one is infinity or zero.
    const std::size_t int_end = scan_digits(text, pos);
    // A nonzero digit before the dot makes the number at least 1, so it can only have overflowed:
    // 1 with 400 zeros gives infinity, while "0." with 400 zeros and then a 1 gives zero.
    const bool nonzero_integer = text.substr(pos, int_end - pos).find_first_not_of('0') != std::string_view::npos;
    value = nonzero_integer ? std::numeric_limits<double>::infinity() : 0.0;
  }
  pos = end;
  return value;
}

std::optional<std::uint32_t> slop_value(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || text[pos] != '~') return std::nullopt;
  const std::size_t end = scan_digits(text, pos + 1);
  if (end == pos + 1) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = pos + 1; i < end; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked after each digit, so value is below 2^32 before the next multiplication and the
    // 64-bit sum cannot wrap, however long the digits run. 4294967295 is accepted and 4294967296
    // is refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  pos = end;
  return static_cast<std::uint32_t>(value);
}

}  // namespace tessary::query_grammar::detail

namespace tessary::query_grammar {

std::string interpret_escape(std::string_view raw) {
  std::string out;
  // Characters are only dropped, never added, so the result is no longer than raw.
  out.reserve(raw.size());
  bool escape = false;
  for (std::size_t i = 0; i < raw.size();) {
    const detail::Utf8Char ch = detail::char_at(raw, i);
    if (escape) {
      // The backslash was held back until its character was known, and is put back only when it
      // escaped nothing: "a\:b\n" becomes "a:b\n".
      if (!is_unicode_white_space(ch.c) && !is_word_start_stop(ch.c)) out.push_back('\\');
      out.append(raw.data() + i, ch.len);
      escape = false;
    } else if (ch.c == U'\\') {
      escape = true;
    } else {
      out.append(raw.data() + i, ch.len);
    }
    i += ch.len;
  }
  return out;
}

}  // namespace tessary::query_grammar
