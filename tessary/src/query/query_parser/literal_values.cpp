/*
 * Reads literal text into integers, booleans and addresses, reporting failures as typed errors.
 * The integer readers strip or keep the sign and check the digits themselves, then leave
 * conversion and range checking to `parse_checked`.
 */
#include "tessary/src/query/query_parser/literal_values.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <system_error>

namespace tessary::query {

namespace {

// True for empty text, so callers test for emptiness separately.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `digits` holds only an optional '-' and decimal digits, at least one.
template <class Int>
quorvex::Result<Int, IntParseError> parse_checked(std::string_view digits, IntParseError::Kind overflow) {
  // `from_chars` reports one out-of-range code for both directions, so the caller, which knows the
  // sign, names the overflow kind.
  Int value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return quorvex::make_error(IntParseError{overflow});
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return quorvex::make_error(IntParseError{IntParseError::Kind::InvalidDigit});
  }
  return value;
}

}  // namespace

quorvex::Result<std::uint64_t, IntParseError> parse_u64(std::string_view text) {
  if (text.empty()) return quorvex::make_error(IntParseError{IntParseError::Kind::EmptyText});
  // from_chars refuses a leading '+', which the literal syntax allows.
  if (text.front() == '+') text.remove_prefix(1);
  // A lone "+" ends here as an invalid digit, not as empty text. A second sign, as in "+-5", fails
  // the digit check.
  if (text.empty() || !all_digits(text)) {
    return quorvex::make_error(IntParseError{IntParseError::Kind::InvalidDigit});
  }
  return parse_checked<std::uint64_t>(text, IntParseError::Kind::ValueTooLarge);
}

quorvex::Result<std::int64_t, IntParseError> parse_i64(std::string_view text) {
  if (text.empty()) return quorvex::make_error(IntParseError{IntParseError::Kind::EmptyText});
  const bool negative = text.front() == '-';
  std::string_view digits = text;
  if (text.front() == '+' || negative) digits.remove_prefix(1);
  if (digits.empty() || !all_digits(digits)) {
    return quorvex::make_error(IntParseError{IntParseError::Kind::InvalidDigit});
  }
  // The sign stays in the text passed on: -9223372036854775808 is valid, but its digits alone
  // would exceed the largest int64.
  if (negative) return parse_checked<std::int64_t>(text, IntParseError::Kind::ValueTooSmall);
  return parse_checked<std::int64_t>(digits, IntParseError::Kind::ValueTooLarge);
}

quorvex::Result<bool, BoolParseError> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return quorvex::make_error(BoolParseError{});
}

quorvex::Result<Ipv6Addr, IpParseError> parse_ip_addr(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would end the text early and
  // let trailing garbage through.
  if (text.find('\0') != std::string_view::npos) return quorvex::make_error(IpParseError{});
  // A `string_view` need not end in a NUL, which `inet_pton` requires, so the text is copied.
  const std::string owned(text);
  Ipv4Addr v4;
  if (inet_pton(AF_INET, owned.c_str(), v4.octets.data()) == 1) return into_ipv6_addr(v4);
  Ipv6Addr v6;
  if (inet_pton(AF_INET6, owned.c_str(), v6.octets.data()) == 1) return v6;
  return quorvex::make_error(IpParseError{});
}

}  // namespace tessary::query
