// `QueryParserError`: why a query text could not become a query.
//
// Seventeen kinds in a fixed order (the order is the kind's index). The
// display text (`to_string`) is what a searching user sees, so every text is
// reproduced exactly; callers that wrap it ("Invalid query: {}") add their
// own prefix. `debug_string` names the kind and its payload.
//
// The payloads of the value-parsing kinds are small error values of their
// own, each with a fixed debug form that the display text embeds:
//   IntParseError { kind: InvalidDigit }   (EmptyText, InvalidDigit,
//                                           ValueTooLarge, ValueTooSmall)
//   FloatParseError { kind: InvalidFloat } (EmptyText, InvalidFloat)
//   BoolParseError
//   Base64 errors: InvalidByte(<offset>, <byte>), InvalidLength,
//                  InvalidLastSymbol(<offset>, <byte>), InvalidPadding
//   IpParseError (display "invalid IP address syntax")
//
// Plain values: copied or moved, strings owned; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "tessary/src/schema/facet.h"

namespace tessary::query {

struct IntParseError {
  enum class Kind : std::uint8_t { EmptyText, InvalidDigit, ValueTooLarge, ValueTooSmall };
  Kind kind = Kind::InvalidDigit;

  // "IntParseError { kind: InvalidDigit }".
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const IntParseError&, const IntParseError&) = default;
};

struct FloatParseError {
  enum class Kind : std::uint8_t { EmptyText, InvalidFloat };
  Kind kind = Kind::InvalidFloat;

  // "FloatParseError { kind: InvalidFloat }".
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const FloatParseError&, const FloatParseError&) = default;
};

struct BoolParseError {
  // "BoolParseError".
  [[nodiscard]] std::string debug_string() const { return "BoolParseError"; }
  friend bool operator==(const BoolParseError&, const BoolParseError&) = default;
};

struct Base64DecodeError {
  enum class Kind : std::uint8_t { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind = Kind::InvalidLength;
  std::size_t offset = 0;  // InvalidByte and InvalidLastSymbol only
  std::uint8_t byte = 0;   // InvalidByte and InvalidLastSymbol only

  // "InvalidByte(3, 33)", "InvalidLength", "InvalidLastSymbol(2, 66)",
  // "InvalidPadding".
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const Base64DecodeError&, const Base64DecodeError&) = default;
};

struct DateParseError {
  friend bool operator==(const DateParseError&, const DateParseError&) = default;
};

struct IpParseError {
  // "invalid IP address syntax".
  [[nodiscard]] std::string to_string() const { return "invalid IP address syntax"; }
  friend bool operator==(const IpParseError&, const IpParseError&) = default;
};

class QueryParserError {
 public:
  enum class Kind : std::uint8_t {
    SyntaxError = 0,
    UnsupportedQuery = 1,
    FieldDoesNotExist = 2,
    ExpectedInt = 3,
    ExpectedBase64 = 4,
    ExpectedFloat = 5,
    ExpectedBool = 6,
    AllButQueryForbidden = 7,
    NoDefaultFieldDeclared = 8,
    FieldNotIndexed = 9,
    FieldDoesNotHavePositionsIndexed = 10,
    PhrasePrefixRequiresAtLeastTwoTerms = 11,
    UnknownTokenizer = 12,
    RangeMustNotHavePhrase = 13,
    DateFormatError = 14,
    FacetFormatError = 15,
    IpFormatError = 16,
  };

  // Payload of PhrasePrefixRequiresAtLeastTwoTerms.
  struct PhraseAndTokenizer {
    std::string phrase;
    std::string tokenizer;
    friend bool operator==(const PhraseAndTokenizer&, const PhraseAndTokenizer&) = default;
  };
  // Payload of UnknownTokenizer.
  struct TokenizerAndField {
    std::string tokenizer;
    std::string field;
    friend bool operator==(const TokenizerAndField&, const TokenizerAndField&) = default;
  };

  // `query`: the whole query text as received.
  [[nodiscard]] static QueryParserError syntax_error(std::string query) { return {in<0>(), std::move(query)}; }
  [[nodiscard]] static QueryParserError unsupported_query(std::string message) { return {in<1>(), std::move(message)}; }
  [[nodiscard]] static QueryParserError field_does_not_exist(std::string name) { return {in<2>(), std::move(name)}; }
  [[nodiscard]] static QueryParserError expected_int(IntParseError e) { return {in<3>(), e}; }
  [[nodiscard]] static QueryParserError expected_base64(Base64DecodeError e) { return {in<4>(), e}; }
  [[nodiscard]] static QueryParserError expected_float(FloatParseError e) { return {in<5>(), e}; }
  [[nodiscard]] static QueryParserError expected_bool(BoolParseError e) { return {in<6>(), e}; }
  [[nodiscard]] static QueryParserError all_but_query_forbidden() { return {in<7>(), std::monostate{}}; }
  [[nodiscard]] static QueryParserError no_default_field_declared() { return {in<8>(), std::monostate{}}; }
  [[nodiscard]] static QueryParserError field_not_indexed(std::string name) { return {in<9>(), std::move(name)}; }
  [[nodiscard]] static QueryParserError field_does_not_have_positions_indexed(std::string name) {
    return {in<10>(), std::move(name)};
  }
  [[nodiscard]] static QueryParserError phrase_prefix_requires_at_least_two_terms(std::string phrase,
                                                                                  std::string tokenizer) {
    return {in<11>(), PhraseAndTokenizer{std::move(phrase), std::move(tokenizer)}};
  }
  [[nodiscard]] static QueryParserError unknown_tokenizer(std::string tokenizer, std::string field) {
    return {in<12>(), TokenizerAndField{std::move(tokenizer), std::move(field)}};
  }
  [[nodiscard]] static QueryParserError range_must_not_have_phrase() { return {in<13>(), std::monostate{}}; }
  [[nodiscard]] static QueryParserError date_format_error(DateParseError e) { return {in<14>(), e}; }
  [[nodiscard]] static QueryParserError facet_format_error(FacetParseError e) { return {in<15>(), std::move(e)}; }
  [[nodiscard]] static QueryParserError ip_format_error(IpParseError e) { return {in<16>(), e}; }

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }

  // The display text, e.g. "Field does not exist: 'nofield'".
  [[nodiscard]] std::string to_string() const;
  // The kind's name with its payload, e.g. "FieldDoesNotExist(\"nofield\")".
  [[nodiscard]] std::string debug_string() const;

  friend bool operator==(const QueryParserError&, const QueryParserError&) = default;

 private:
  template <std::size_t I>
  static constexpr std::in_place_index_t<I> in() {
    return std::in_place_index<I>;
  }
  template <std::size_t I, class T>
  QueryParserError(std::in_place_index_t<I> index, T&& payload) : v_(index, std::forward<T>(payload)) {}

  std::variant<std::string, std::string, std::string, IntParseError, Base64DecodeError, FloatParseError, BoolParseError,
               std::monostate, std::monostate, std::string, std::string, PhraseAndTokenizer, TokenizerAndField,
               std::monostate, DateParseError, FacetParseError, IpParseError>
      v_;
};

}  // namespace tessary::query
