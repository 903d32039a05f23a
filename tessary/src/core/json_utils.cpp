/*
 * Builds the value part of JSON terms, both for leaves being indexed and for text that has to be
 * given a type. Indexing first resets a reused term to a path id and then appends the value, while
 * text conversion appends to a copy of a term that already holds its path. Both share one rule for
 * floats, so an integral float gets the same typed value as the plain integer.
 */
#include "tessary/src/core/json_utils.h"

#include <charconv>

#include "src/common/invariant.h"
#include "tessary/common/parse_float.h"
#include "tessary/src/document/rfc3339.h"

namespace tessary::core {

namespace json_detail {

// The id is written high byte first, so byte order follows numeric order: 258 becomes 0, 0, 1, 2.
// Call this before appending a value, since it discards whatever value the term held.
void set_path_id(IndexingTerm& term, std::uint32_t path_id) {
  term.truncate_value_bytes(0);
  const std::uint8_t bytes[] = {static_cast<std::uint8_t>(path_id >> 24), static_cast<std::uint8_t>(path_id >> 16),
                                static_cast<std::uint8_t>(path_id >> 8), static_cast<std::uint8_t>(path_id)};
  term.append_bytes(bytes);
}

namespace {

// 2^63 and 2^64, exact in f64.
constexpr double TWO_63 = 9223372036854775808.0;
constexpr double TWO_64 = 18446744073709551616.0;

// A template because indexing passes an IndexingTerm and text conversion a Term.
template <class T>
void append_float_to(T& term, double value) {
  if (std::isfinite(value) && std::trunc(value) == value) {
    // 3.0 is stored as the integer 3, and 2^63 itself saturates to 2^63 - 1. 1e19 falls to the
    // unsigned branch below, while -1e19, 1e20 and 2.5 stay floats.
    if (std::fabs(value) <= TWO_63) {
      term.append_type_and_fast_value(quorvex::saturating_cast<std::int64_t>(value));
      return;
    }
    if (value >= 0 && value <= TWO_64) {
      term.append_type_and_fast_value(quorvex::saturating_cast<std::uint64_t>(value));
      return;
    }
  }
  term.append_type_and_fast_value(value);
}

}  // namespace

void append_float(IndexingTerm& term, double value) { append_float_to(term, value); }

}  // namespace json_detail

namespace {

// A decimal integer with an optional sign ('+' always allowed, '-' only
// when `Int` is signed); from_chars refuses '+' itself.
template <class Int>
std::optional<Int> parse_int(std::string_view text) {
  const bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  // Without the last test "+-5" would lose its plus and parse as -5.
  if (text.empty() || text[0] == '+' || (plus && text[0] == '-')) return std::nullopt;
  Int value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "12abc" is refused. A value out of range is refused too,
  // which is how "9223372036854775808" fails as i64 and goes on to the u64 attempt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Term> convert_to_fast_value_and_append_to_json_term(const Term& term, std::string_view text,
                                                                 bool truncate_date_for_search) {
  const std::span<const std::uint8_t> value_bytes = term.serialized_value_bytes();
  const auto end_of_path = std::find(value_bytes.begin(), value_bytes.end(), std::uint8_t{0});
  if (term.typ() != Type::Json || end_of_path == value_bytes.end()) {
    quorvex::fail_invariant("expecting a Term with a json type and json path");
  }
  // The first zero byte must also be the last byte, otherwise the new value would be appended
  // after an existing one.
  if (end_of_path + 1 != value_bytes.end()) quorvex::fail_invariant("JSON value bytes should be empty");

  Term out = term;
  if (const std::optional<DateTime> date = document::parse_rfc3339(text)) {
    // Indexing cuts dates to whole seconds, so a term meant to match an indexed date exactly must
    // be cut the same way; a time ending in 00.7 is indexed as 00.
    out.append_type_and_fast_value(truncate_date_for_search ? date->truncate(DateTimePrecision::Seconds) : *date);
    return out;
  }
  if (const auto i = parse_int<std::int64_t>(text)) {
    out.append_type_and_fast_value(*i);
    return out;
  }
  if (const auto u = parse_int<std::uint64_t>(text)) {
    // Values that fit an i64 were taken above, so this is above 2^63 - 1.
    out.append_type_and_fast_value(*u);
    return out;
  }
  // Reached only when both integer parses fail, as for "3.0", which the shared float rule then
  // turns into the integer 3.
  if (const auto f = parse_f64(text)) {
    json_detail::append_float_to(out, *f);
    return out;
  }
  if (text == "true" || text == "false") {
    out.append_type_and_fast_value(text == "true");
    return out;
  }
  return std::nullopt;
}

}  // namespace tessary::core
