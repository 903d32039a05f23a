/*
 * Checks a narrow parser for flat JSON objects against the general one: it must either give the
 * same value, member types included, or give nothing. Fixed texts cover both what it accepts and
 * what it declines, and seeded random objects widen the accepted side. Accepted texts go through
 * `expect_same`, with the general parser's normalized value as the reference.
 */
#include "src/common/flat_json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace quorvex {
namespace {

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The general parser's value, normalized, as the store would hold it.
Json general(const std::string& text) { return normalized(Json::parse(text)); }

// Equal values of equal kinds at every member (strict_equal alone lets 5
// stored signed equal 5 stored unsigned).
void expect_same(const Json& ours, const Json& theirs, const std::string& text) {
  // Unequal values must stop here, since `theirs.at` in the loop throws on a missing key. An
  // ASSERT leaves this helper only; the calling test goes on to its next text.
  ASSERT_TRUE(strict_equal(ours, theirs)) << text;
  ASSERT_EQ(ours.type(), theirs.type()) << text;
  for (auto it = ours.begin(); it != ours.end(); ++it) {
    EXPECT_EQ(it.value().type(), theirs.at(it.key()).type()) << text << " at " << it.key();
  }
}

TEST(FlatJson, ReadsFlatObjectsAsTheGeneralParserDoes) {
  const std::vector<std::string> texts = {
      "{}",
      " { } ",
      R"({"n":12,"tag":"t3","even":true})",
      R"({"even":false,"n":0,"tag":""})",
      R"({"a":null})",
      R"({"z":1,"a":2,"m":3})",  // keys out of order
      R"({"neg":-7,"zero":-0,"big":999999999999999999,"small":-999999999999999999})",
      " {\n\t\"a\" : 1 ,\r\n \"b\" :\"x y\"} \n",
      R"({"":"empty key","~":"~!#$%&'()*+,-./:;<=>?@[]^_`{|}"})",
  };
  for (const std::string& text : texts) {
    const std::optional<Json> ours = parse_flat_json_object(bytes(text));
    ASSERT_TRUE(ours.has_value()) << text;
    expect_same(*ours, general(text), text);
  }
}

TEST(FlatJson, LeavesEverythingElseToTheGeneralParser) {
  // Some of these are declined although a 64-bit integer could hold them: 1234567890123456789 fits
  // but has 19 digits, while the 18-digit numbers above are accepted, a length that cannot
  // overflow. A repeated key is declined too.
  const std::vector<std::string> texts = {
      // Valid JSON outside the narrow form.
      R"({"a":1.5})", R"({"a":1e3})", R"({"a":2E-1})", R"({"a":[1]})", R"({"a":{"b":1}})",
      R"({"a":"x\"y"})", R"({"a":"\u00e9"})", "{\"a\":\"\xc3\xa9\"}", "{\"a\":\"\x7f\"}",
      R"({"a":1,"a":2})", R"({"a":1234567890123456789})", R"({"a":-18446744073709551616})",
      R"([1,2])", R"("text")", "7", "null", "\xef\xbb\xbf{}",
      // Not JSON at all.
      "", "{", "}", R"({"a":})", R"({"a":1,})", R"({"a" 1})", R"({a:1})", R"({"a":01})",
      R"({"a":-})", R"({"a":tru})", R"({"a":nulll})", R"({"a":1} 2)", R"({"a":1}})", R"({"a":"x)",
      "{\"a\":\"x\ny\"}", R"({"a":1-2})", R"({"a":+1})",
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(parse_flat_json_object(bytes(text)).has_value()) << text;
  }
}

// Random flat objects of the form, each against the general parser.
TEST(FlatJson, RandomFlatObjectsMatchTheGeneralParser) {
  std::mt19937_64 rng(7);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const auto word = [&]() {
    std::string s;
    // `' ' + pick(95)` runs from 32 to 126, the printable ASCII characters; 127 would be declined.
    // Quotes and backslashes are dropped afterwards because they would need escapes, so a word may
    // end up empty.
    for (std::size_t i = pick(6); i > 0; --i) s.push_back(static_cast<char>(' ' + pick(95)));
    std::erase_if(s, [](char c) { return c == '"' || c == '\\'; });
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    std::string text = "{";
    const std::size_t members = pick(6);
    for (std::size_t i = 0; i < members; ++i) {
      if (i > 0) text += ",";
      // The index, a single digit here, keeps keys distinct even when two words match; a duplicate
      // would make the parser decline the text.
      text += "\"k" + std::to_string(i) + word() + "\":";
      switch (pick(6)) {
        case 0: text += "\"" + word() + "\""; break;
        case 1: text += pick(2) == 0 ? "true" : "false"; break;
        case 2: text += "null"; break;
        // Staying below 10^18 keeps this number and the negative one below within 18 digits.
        case 3: text += std::to_string(static_cast<std::int64_t>(rng() % 1'000'000'000'000'000'000ull)); break;
        case 4: text += "-" + std::to_string(rng() % 1'000'000'000'000'000'000ull); break;
        default: text += std::to_string(pick(100)); break;
      }
    }
    text += "}";
    const std::optional<Json> ours = parse_flat_json_object(bytes(text));
    ASSERT_TRUE(ours.has_value()) << text;
    expect_same(*ours, general(text), text);
  }
}

}  // namespace
}  // namespace quorvex
