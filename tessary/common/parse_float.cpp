/*
 * Reads a whole text as a double, or returns nothing when it does not fit the grammar. The sign is
 * taken off first and multiplied back at the end; infinity and NaN words are matched next. A scan
 * then checks the number's form and counts its digits, and `from_chars` converts it. The counts
 * decide between infinity and zero when the result is out of range.
 */
#include "tessary/common/parse_float.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>

namespace tessary {

namespace {

bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only `a` is lowered, so `b` must be given in lower case.
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_f64(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    // A second sign, as in "+-1", then fails for want of a digit.
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignore_case(text, "inf") || equals_ignore_case(text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignore_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Check the grammar ourselves: from_chars also takes forms we refuse.
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t significant_int_digits = 0;
  while (i < text.size() && is_ascii_digit(text[i])) {
    // Leading zeros do not count: "007" has three integer digits but one significant.
    if (significant_int_digits > 0 || text[i] != '0') ++significant_int_digits;
    ++int_digits;
    ++i;
  }
  std::size_t frac_digits = 0;
  std::size_t leading_frac_zeros = 0;
  bool frac_nonzero = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_ascii_digit(text[i])) {
      if (!frac_nonzero && text[i] == '0') ++leading_frac_zeros;
      if (text[i] != '0') frac_nonzero = true;
      ++frac_digits;
      ++i;
    }
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and an empty text do
  // not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    if (i == text.size() || !is_ascii_digit(text[i])) return std::nullopt;
    while (i < text.size() && is_ascii_digit(text[i])) {
      // The cap keeps `exponent` below 10^10, far from overflow, however many digits follow.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // The decimal exponent of the leading significant digit tells overflow
    // from underflow.
    const long long magnitude = significant_int_digits > 0
                                    ? exponent + static_cast<long long>(significant_int_digits)
                                    : exponent - static_cast<long long>(leading_frac_zeros);
    // "0.01e400" gives 400 - 1 = 399, so infinity; "1e-400" gives -400 + 1 = -399, so zero.
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return sign * value;
}

}  // namespace tessary
