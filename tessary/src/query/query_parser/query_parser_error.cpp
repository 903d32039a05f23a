/*
 * Renders query errors as text in two forms: `to_string` for the person searching and
 * `debug_string` for the kind with its payload. Both switch on `kind()`, which is the index of the
 * active variant alternative, and then read that alternative by number. The number in each
 * `std::get` must therefore equal the value of the enumerator in its case label. The small
 * value-parsing errors supply their own debug form, which the display text of the integer, float,
 * bool and base64 kinds embeds between quotes.
 */
#include "tessary/src/query/query_parser/query_parser_error.h"

#include <fmt/format.h>

#include "src/common/debug_format.h"

namespace tessary::query {

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one left without a name. The return after it serves only values outside the enumeration.
std::string_view int_kind_name(IntParseError::Kind kind) {
  switch (kind) {
    case IntParseError::Kind::EmptyText:
      return "EmptyText";
    case IntParseError::Kind::InvalidDigit:
      return "InvalidDigit";
    case IntParseError::Kind::ValueTooLarge:
      return "ValueTooLarge";
    case IntParseError::Kind::ValueTooSmall:
      return "ValueTooSmall";
  }
  return "InvalidDigit";
}

}  // namespace

std::string IntParseError::debug_string() const {
  // Doubled braces print as single ones in a format string, giving `IntParseError { kind:
  // InvalidDigit }`.
  return fmt::format("IntParseError {{ kind: {} }}", int_kind_name(kind));
}

std::string FloatParseError::debug_string() const {
  return fmt::format("FloatParseError {{ kind: {} }}", kind == Kind::EmptyText ? "EmptyText" : "InvalidFloat");
}

std::string Base64DecodeError::debug_string() const {
  switch (kind) {
    case Kind::InvalidByte:
      // `byte` is an unsigned 8-bit integer and prints as a number, not a character: an
      // exclamation mark at offset 3 gives `InvalidByte(3, 33)`.
      return fmt::format("InvalidByte({}, {})", offset, byte);
    case Kind::InvalidLength:
      return "InvalidLength";
    case Kind::InvalidLastSymbol:
      return fmt::format("InvalidLastSymbol({}, {})", offset, byte);
    case Kind::InvalidPadding:
      return "InvalidPadding";
  }
  return "InvalidLength";
}

std::string QueryParserError::to_string() const {
  // Payloads are read by index, not by type, because `std::string` is the payload of five kinds
  // and `std::get<std::string>` would not compile. An index that does not match the active kind
  // throws `std::bad_variant_access`.
  switch (kind()) {
    case Kind::SyntaxError:
      return "Syntax Error: " + std::get<0>(v_);
    case Kind::UnsupportedQuery:
      return "Unsupported query: " + std::get<1>(v_);
    case Kind::FieldDoesNotExist:
      return fmt::format("Field does not exist: '{}'", std::get<2>(v_));
    case Kind::ExpectedInt:
      // The inner debug form becomes part of the sentence: `Expected a valid integer:
      // 'IntParseError { kind: InvalidDigit }'`.
      return fmt::format("Expected a valid integer: '{}'", std::get<3>(v_).debug_string());
    case Kind::ExpectedBase64:
      return fmt::format("Expected base64: '{}'", std::get<4>(v_).debug_string());
    case Kind::ExpectedFloat:
      return fmt::format("Expected a valid float: '{}'", std::get<5>(v_).debug_string());
    case Kind::ExpectedBool:
      return fmt::format("Expected a bool value: '{}'", std::get<6>(v_).debug_string());
    case Kind::AllButQueryForbidden:
      return "Invalid query: Only excluding terms given";
    case Kind::NoDefaultFieldDeclared:
      return "No default field declared and no field specified in query";
    case Kind::FieldNotIndexed:
      return fmt::format("The field '{}' is not declared as indexed", std::get<9>(v_));
    case Kind::FieldDoesNotHavePositionsIndexed:
      return fmt::format("The field '{}' does not have positions indexed", std::get<10>(v_));
    case Kind::PhrasePrefixRequiresAtLeastTwoTerms: {
      const PhraseAndTokenizer& p = std::get<11>(v_);
      // `debug_str` adds double quotes of its own, so the phrase big appears as `'"big"'`. The
      // field name messages above insert the plain name and show single quotes only.
      return fmt::format("The phrase '{}' does not produce at least two terms using the tokenizer '{}'",
                         quorvex::debug_str(p.phrase), quorvex::debug_str(p.tokenizer));
    }
    case Kind::UnknownTokenizer: {
      const TokenizerAndField& p = std::get<12>(v_);
      return fmt::format("The tokenizer '{}' for the field '{}' is unknown", quorvex::debug_str(p.tokenizer),
                         quorvex::debug_str(p.field));
    }
    case Kind::RangeMustNotHavePhrase:
      return "A range query cannot have a phrase as one of the bounds";
    case Kind::DateFormatError:
      return "The date field has an invalid format";
    case Kind::FacetFormatError:
      return "The facet field is malformed: " + std::get<15>(v_).to_string();
    case Kind::IpFormatError:
      return "The ip field is malformed: " + std::get<16>(v_).to_string();
  }
  // Reached when no case matches, as for a variant left valueless by an exception, whose index
  // becomes 255 in the 8-bit `Kind`. The text is then empty.
  return {};
}

// Strings go through `debug_str`, which quotes them. Kinds whose payload carries no data print the
// bare name, except `ExpectedBool`, which still shows its payload's name in parentheses.
std::string QueryParserError::debug_string() const {
  switch (kind()) {
    case Kind::SyntaxError:
      return "SyntaxError(" + quorvex::debug_str(std::get<0>(v_)) + ")";
    case Kind::UnsupportedQuery:
      return "UnsupportedQuery(" + quorvex::debug_str(std::get<1>(v_)) + ")";
    case Kind::FieldDoesNotExist:
      return "FieldDoesNotExist(" + quorvex::debug_str(std::get<2>(v_)) + ")";
    case Kind::ExpectedInt:
      return "ExpectedInt(" + std::get<3>(v_).debug_string() + ")";
    case Kind::ExpectedBase64:
      return "ExpectedBase64(" + std::get<4>(v_).debug_string() + ")";
    case Kind::ExpectedFloat:
      return "ExpectedFloat(" + std::get<5>(v_).debug_string() + ")";
    case Kind::ExpectedBool:
      return "ExpectedBool(" + std::get<6>(v_).debug_string() + ")";
    case Kind::AllButQueryForbidden:
      return "AllButQueryForbidden";
    case Kind::NoDefaultFieldDeclared:
      return "NoDefaultFieldDeclared";
    case Kind::FieldNotIndexed:
      return "FieldNotIndexed(" + quorvex::debug_str(std::get<9>(v_)) + ")";
    case Kind::FieldDoesNotHavePositionsIndexed:
      return "FieldDoesNotHavePositionsIndexed(" + quorvex::debug_str(std::get<10>(v_)) + ")";
    case Kind::PhrasePrefixRequiresAtLeastTwoTerms: {
      const PhraseAndTokenizer& p = std::get<11>(v_);
      // Payloads with two strings print in braces with member names, so that phrase and tokenizer
      // cannot be mistaken for each other.
      return fmt::format("PhrasePrefixRequiresAtLeastTwoTerms {{ phrase: {}, tokenizer: {} }}",
                         quorvex::debug_str(p.phrase), quorvex::debug_str(p.tokenizer));
    }
    case Kind::UnknownTokenizer: {
      const TokenizerAndField& p = std::get<12>(v_);
      return fmt::format("UnknownTokenizer {{ tokenizer: {}, field: {} }}", quorvex::debug_str(p.tokenizer),
                         quorvex::debug_str(p.field));
    }
    case Kind::RangeMustNotHavePhrase:
      return "RangeMustNotHavePhrase";
    case Kind::DateFormatError:
      return "DateFormatError";
    case Kind::FacetFormatError:
      // Shows the text kept in the facet error, where `to_string` shows that error's message.
      return "FacetFormatError(" + quorvex::debug_str(std::get<15>(v_).text()) + ")";
    case Kind::IpFormatError:
      return "IpFormatError";
  }
  return {};
}

}  // namespace tessary::query
