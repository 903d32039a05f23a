// The literal readers of the query parser: strict base64, integers, booleans,
// IP addresses, and the narrowing of boost factors.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/src/query/query_parser/base64.h"
#include "tessary/src/query/query_parser/literal_values.h"
#include "tessary/src/query/query_parser/query_parser_walk.h"

namespace tessary::query {
namespace {

using B64 = Base64DecodeError;

// Converts each char to its byte value, so expected texts that hold a NUL or bytes above 0x7f
// compare byte for byte with the decoded output.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(QueryParserValuesTest, Base64AcceptsTheStandardPaddedForm) {
  // The symbols + and / stand for 62 and 63, so "+/+/" packs the bits 111110 111111 111110 111111
  // into the bytes fb ff bf. The three zero bytes are built with a count, since a string made from
  // a plain literal would end at its first NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"YQ==", "a"},        {"YWI=", "ab"},         {"YWJj", "abc"},
      {"aGVsbG8=", "hello"}, {"+/+/", "\xfb\xff\xbf"}, {"AAAA", std::string(3, '\0')},
  };
  for (const auto& [text, decoded] : cases) {
    auto result = decode_base64(text);
    ASSERT_TRUE(result) << text << ": " << result.error().debug_string();
    EXPECT_EQ(*result, bytes_of(decoded)) << text;
  }
}

TEST(QueryParserValuesTest, Base64RefusesEverythingElse) {
  // The number of symbols before the padding picks the kind: 1 or 5 is InvalidLength, as the lone
  // last symbol has six bits and cannot fill a byte, while 0, 2, 3 or 4 with the wrong number of =
  // signs is InvalidPadding. In YR== the R is 17, binary 010001, and its low four bits belong to
  // no byte; Q, 010000, is the accepted spelling. The NUL case passes its length, or the string
  // would stop at YW.
  const std::vector<std::pair<std::string, B64>> cases = {
      {"aGV!bG8=", {B64::Kind::InvalidByte, 3, '!'}},
      {"aGVsbG8=x", {B64::Kind::InvalidByte, 8, 'x'}},  // data after padding
      {"YQ=a", {B64::Kind::InvalidByte, 3, 'a'}},
      {"YW J", {B64::Kind::InvalidByte, 2, ' '}},
      {"YWJ-", {B64::Kind::InvalidByte, 3, '-'}},         // URL-safe alphabet
      {"YWJ_", {B64::Kind::InvalidByte, 3, '_'}},
      {std::string("YW\0=", 4), {B64::Kind::InvalidByte, 2, 0}},
      {"Y", {B64::Kind::InvalidLength}},
      {"YWJjZ", {B64::Kind::InvalidLength}},
      {"Y===", {B64::Kind::InvalidLength}},
      {"YQ", {B64::Kind::InvalidPadding}},               // padding required
      {"YWI", {B64::Kind::InvalidPadding}},
      {"YQ=", {B64::Kind::InvalidPadding}},
      {"YWI==", {B64::Kind::InvalidPadding}},
      {"YWJj=", {B64::Kind::InvalidPadding}},
      {"=", {B64::Kind::InvalidPadding}},
      {"YR==", {B64::Kind::InvalidLastSymbol, 1, 'R'}},  // non-zero trailing bits
      {"YWJ=", {B64::Kind::InvalidLastSymbol, 2, 'J'}},
  };
  for (const auto& [text, error] : cases) {
    auto result = decode_base64(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), error) << text << ": " << result.error().debug_string();
  }
}

// Every byte string has exactly one accepted spelling, and it round-trips.
TEST(QueryParserValuesTest, Base64RoundTripsEveryShortString) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Reference encoder written apart from the decoder under test. Each step takes up to three bytes
  // as one 24-bit number and writes four characters, so an empty input gives an empty text.
  const auto encode = [&](const std::vector<std::uint8_t>& in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); i += 3) {
      // Absent bytes count as zero, which keeps the unused low bits of the last symbol zero, as
      // the decoder demands. The single byte 0x61 gives 0x610000, whose first symbols are 24 (Y)
      // and 16 (Q), then two = signs.
      const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (i + 1 < in.size() ? std::uint32_t{in[i + 1]} << 8 : 0) |
                              (i + 2 < in.size() ? in[i + 2] : 0);
      out += alphabet[(n >> 18) & 63];
      out += alphabet[(n >> 12) & 63];
      // Padding depends on the input length and not on the bits: zero bits of a byte that is
      // present must come out as A.
      out += i + 1 < in.size() ? alphabet[(n >> 6) & 63] : '=';
      out += i + 2 < in.size() ? alphabet[n & 63] : '=';
    }
    return out;
  };
  for (std::uint32_t seed = 0; seed < 2000; ++seed) {
    // Lengths run from 0 to 6, so each remainder modulo three occurs, and with it each amount of
    // padding.
    std::vector<std::uint8_t> data(seed % 7);
    // The unsigned product wraps modulo 2^32, so the bytes are a fixed function of the seed. The
    // largest shift is 15, at the sixth byte.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((seed * 2654435761U) >> (i * 3));
    auto decoded = decode_base64(encode(data));
    ASSERT_TRUE(decoded) << encode(data);
    EXPECT_EQ(*decoded, data);
  }
}

TEST(QueryParserValuesTest, Integers) {
  using K = IntParseError::Kind;
  EXPECT_EQ(parse_u64("0"), 0U);
  EXPECT_EQ(parse_u64("+42"), 42U);
  EXPECT_EQ(parse_u64("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_u64("007"), 7U);
  // The magnitude here is one more than the largest positive value, so it cannot be read as a
  // positive number first and negated afterwards.
  EXPECT_EQ(parse_i64("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_i64("+9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(parse_i64("-0"), 0);
  // A sign with no digits is InvalidDigit and not EmptyText, and a minus is refused outright for
  // unsigned values. The last entry is 2^64, one above the largest value accepted above.
  const std::vector<std::pair<std::string, K>> u64_errors = {
      {"", K::EmptyText},       {"+", K::InvalidDigit},          {"-1", K::InvalidDigit}, {"1.5", K::InvalidDigit},
      {" 1", K::InvalidDigit},  {"1 ", K::InvalidDigit},         {"++1", K::InvalidDigit}, {"0x10", K::InvalidDigit},
      {"18446744073709551616", K::ValueTooLarge},
  };
  for (const auto& [text, kind] : u64_errors) {
    auto r = parse_u64(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, kind) << text;
  }
  // The two range errors sit one step outside each limit, and the sign decides between
  // ValueTooLarge and ValueTooSmall.
  const std::vector<std::pair<std::string, K>> i64_errors = {
      {"", K::EmptyText},        {"-", K::InvalidDigit},
      {"+-1", K::InvalidDigit},  {"--1", K::InvalidDigit},
      {"1e3", K::InvalidDigit},  {"9223372036854775808", K::ValueTooLarge},
      {"-9223372036854775809", K::ValueTooSmall},
  };
  for (const auto& [text, kind] : i64_errors) {
    auto r = parse_i64(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, kind) << text;
  }
}

TEST(QueryParserValuesTest, Booleans) {
  EXPECT_EQ(parse_bool("true"), true);
  EXPECT_EQ(parse_bool("false"), false);
  for (const std::string text : {"True", "FALSE", "1", "", "true ", "yes"}) EXPECT_FALSE(parse_bool(text)) << text;
}

TEST(QueryParserValuesTest, IpAddresses) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"1.2.3.4", "::ffff:1.2.3.4"},
      {"255.255.255.255", "::ffff:255.255.255.255"},
      {"::1", "::1"},
      {"::", "::"},
      {"2001:DB8::8:800:200C:417A", "2001:db8::8:800:200c:417a"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
  };
  for (const auto& [text, canonical] : accepted) {
    auto r = parse_ip_addr(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->to_string(), canonical) << text;
  }
  for (const std::string text :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", " 1.2.3.4", "1.2.3.4 ", "::1%eth0", "1::2::3", "fe80::1/64", "x"}) {
    EXPECT_FALSE(parse_ip_addr(text)) << text;
  }
  // inet_pton reads C strings: a NUL must not end the text early.
  EXPECT_FALSE(parse_ip_addr(std::string("1.2.3.4\0junk", 12)));
  // The length 4 keeps the trailing NUL in the string; a reader that stopped there would see a
  // valid "::1".
  EXPECT_FALSE(parse_ip_addr(std::string("::1\0", 4)));
}

TEST(QueryParserValuesTest, BoostNarrowing) {
  EXPECT_EQ(narrow_boost(1.5), 1.5F);
  // Floats just above 1 are 2^-23 apart, about 1.2e-7, so this value rounds to exactly 1 and then
  // counts as a unit boost.
  EXPECT_EQ(narrow_boost(1.00000001), 1.0F);
  EXPECT_TRUE(is_unit_boost(narrow_boost(1.00000001)));
  EXPECT_TRUE(is_unit_boost(1.0F));
  EXPECT_FALSE(is_unit_boost(1.0F + FLT_EPSILON));
  EXPECT_FALSE(is_unit_boost(std::nanf("")));
  EXPECT_EQ(narrow_boost(static_cast<double>(FLT_MAX)), FLT_MAX);
  // FLT_MAX is 2^128 - 2^104, and adding 2^103 gives the midpoint to 2^128. The double just below
  // the midpoint still rounds down to FLT_MAX, while the midpoint itself, on the next line,
  // becomes infinity.
  EXPECT_EQ(narrow_boost(std::nextafter(static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103), 0.0)), FLT_MAX);
  EXPECT_EQ(narrow_boost(static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103)), std::numeric_limits<float>::infinity());
  EXPECT_EQ(narrow_boost(-1e300), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(narrow_boost(std::nan(""))));
}

}  // namespace
}  // namespace tessary::query
