/*
 * Pins down how query parser errors read from outside: the kind they report, the number behind
 * that kind, the display text and the debug form. Errors are built through the static factories of
 * QueryParserError and read back through kind(), to_string() and debug_string(), with no parser
 * involved. A table carries the display texts; two shorter tests sample the kind numbers and the
 * debug forms. The tests share no state, so they can run in any order.
 */
#include "tessary/src/query/query_parser/query_parser_error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::query {
namespace {

using Kind = QueryParserError::Kind;

// One row of the display table. The text is compared whole, so a change of wording, quoting or
// spacing in a message fails its row.
struct DisplayCase {
  QueryParserError error;
  Kind kind;
  std::string text;
};

// Strings are embedded in two styles. Names of missing or unindexed fields sit in plain single
// quotes, while the phrase prefix and tokenizer messages wrap a quoted, escaped form, so te"xt
// comes out as '"te\"xt"'. The integer and base64 errors take several rows because their inner
// kind is printed too.
TEST(QueryParserErrorTest, EveryKindDisplaysItsText) {
  // The order of the rows agrees with the numbers checked in KindsKeepTheirIndexes: counting
  // distinct kinds from 0, AllButQueryForbidden is 7, RangeMustNotHavePhrase 13 and IpFormatError
  // 16.
  const std::vector<DisplayCase> cases = {
      {QueryParserError::syntax_error(" (a"), Kind::SyntaxError, "Syntax Error:  (a"},
      {QueryParserError::unsupported_query("Regex queries are not allowed."), Kind::UnsupportedQuery,
       "Unsupported query: Regex queries are not allowed."},
      {QueryParserError::field_does_not_exist("nofield"), Kind::FieldDoesNotExist,
       "Field does not exist: 'nofield'"},
      {QueryParserError::expected_int({IntParseError::Kind::InvalidDigit}), Kind::ExpectedInt,
       "Expected a valid integer: 'IntParseError { kind: InvalidDigit }'"},
      {QueryParserError::expected_int({IntParseError::Kind::EmptyText}), Kind::ExpectedInt,
       "Expected a valid integer: 'IntParseError { kind: EmptyText }'"},
      {QueryParserError::expected_int({IntParseError::Kind::ValueTooLarge}), Kind::ExpectedInt,
       "Expected a valid integer: 'IntParseError { kind: ValueTooLarge }'"},
      {QueryParserError::expected_int({IntParseError::Kind::ValueTooSmall}), Kind::ExpectedInt,
       "Expected a valid integer: 'IntParseError { kind: ValueTooSmall }'"},
      {QueryParserError::expected_base64({Base64DecodeError::Kind::InvalidByte, 3, 33}), Kind::ExpectedBase64,
       "Expected base64: 'InvalidByte(3, 33)'"},
      {QueryParserError::expected_base64({Base64DecodeError::Kind::InvalidLength}), Kind::ExpectedBase64,
       "Expected base64: 'InvalidLength'"},
      {QueryParserError::expected_base64({Base64DecodeError::Kind::InvalidLastSymbol, 2, 66}), Kind::ExpectedBase64,
       "Expected base64: 'InvalidLastSymbol(2, 66)'"},
      {QueryParserError::expected_base64({Base64DecodeError::Kind::InvalidPadding}), Kind::ExpectedBase64,
       "Expected base64: 'InvalidPadding'"},
      {QueryParserError::expected_float({FloatParseError::Kind::InvalidFloat}), Kind::ExpectedFloat,
       "Expected a valid float: 'FloatParseError { kind: InvalidFloat }'"},
      {QueryParserError::expected_bool({}), Kind::ExpectedBool, "Expected a bool value: 'BoolParseError'"},
      {QueryParserError::all_but_query_forbidden(), Kind::AllButQueryForbidden,
       "Invalid query: Only excluding terms given"},
      {QueryParserError::no_default_field_declared(), Kind::NoDefaultFieldDeclared,
       "No default field declared and no field specified in query"},
      {QueryParserError::field_not_indexed("id"), Kind::FieldNotIndexed,
       "The field 'id' is not declared as indexed"},
      {QueryParserError::field_does_not_have_positions_indexed("id"), Kind::FieldDoesNotHavePositionsIndexed,
       "The field 'id' does not have positions indexed"},
      {QueryParserError::phrase_prefix_requires_at_least_two_terms("abc", "default"),
       Kind::PhrasePrefixRequiresAtLeastTwoTerms,
       "The phrase '\"abc\"' does not produce at least two terms using the tokenizer '\"default\"'"},
      {QueryParserError::unknown_tokenizer("nope", "te\"xt"), Kind::UnknownTokenizer,
       "The tokenizer '\"nope\"' for the field '\"te\\\"xt\"' is unknown"},
      {QueryParserError::range_must_not_have_phrase(), Kind::RangeMustNotHavePhrase,
       "A range query cannot have a phrase as one of the bounds"},
      {QueryParserError::date_format_error({}), Kind::DateFormatError, "The date field has an invalid format"},
      {QueryParserError::facet_format_error(FacetParseError("a/b")), Kind::FacetFormatError,
       "The facet field is malformed: Failed to parse the facet string: 'a/b'"},
      {QueryParserError::ip_format_error({}), Kind::IpFormatError,
       "The ip field is malformed: invalid IP address syntax"},
  };
  for (const DisplayCase& c : cases) {
    // The expected text is streamed because a kind mismatch alone would not tell which row failed;
    // the string comparison below prints both texts by itself.
    EXPECT_EQ(c.error.kind(), c.kind) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

// Samples four numbers between 0 and 16. Putting a new kind at 10 and moving the later ones up
// would turn RangeMustNotHavePhrase from 13 into 14 and fail here. The payloads do not matter, as
// the kind alone is read.
TEST(QueryParserErrorTest, KindsKeepTheirIndexes) {
  EXPECT_EQ(static_cast<int>(QueryParserError::syntax_error("").kind()), 0);
  EXPECT_EQ(static_cast<int>(QueryParserError::all_but_query_forbidden().kind()), 7);
  EXPECT_EQ(static_cast<int>(QueryParserError::range_must_not_have_phrase().kind()), 13);
  EXPECT_EQ(static_cast<int>(QueryParserError::ip_format_error({}).kind()), 16);
}

TEST(QueryParserErrorTest, DebugFormNamesKindAndPayload) {
  EXPECT_EQ(QueryParserError::field_does_not_exist("no\"f").debug_string(), "FieldDoesNotExist(\"no\\\"f\")");
  EXPECT_EQ(QueryParserError::all_but_query_forbidden().debug_string(), "AllButQueryForbidden");
  // The nested error has the same form that the display table expects between single quotes, so
  // changing that form breaks both tests.
  EXPECT_EQ(QueryParserError::expected_int({IntParseError::Kind::ValueTooLarge}).debug_string(),
            "ExpectedInt(IntParseError { kind: ValueTooLarge })");
  // Two payloads are printed by name in braces, which tells tokenizer and field apart although
  // both are strings.
  EXPECT_EQ(QueryParserError::unknown_tokenizer("t", "f").debug_string(),
            "UnknownTokenizer { tokenizer: \"t\", field: \"f\" }");
}

}  // namespace
}  // namespace tessary::query
