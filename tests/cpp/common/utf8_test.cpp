#include "src/common/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvex {
namespace {

TEST(Utf8, ValidationTable) {
  struct Case {
    std::string bytes;
    // Empty text: valid. Otherwise the error's text.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", ""},
      {std::string("nul\0inside", 10), ""},
      {"\xC2\x80 \xDF\xBF", ""},                      // two-byte range ends
      {"\xE0\xA0\x80 \xEF\xBF\xBF", ""},              // three-byte range ends
      {"\xED\x9F\xBF \xEE\x80\x80", ""},              // around the surrogates
      {"\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", ""},      // four-byte range ends
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // over-long NUL
      {"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x9F\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},  // over-long
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF0\x8F\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xF0", "incomplete utf-8 byte sequence from index 0"},
      // ASCII is checked eight bytes at a time: faults on either side of
      // such a run, and valid sequences between runs.
      {"1234567\x80", "invalid utf-8 sequence of 1 bytes from index 7"},
      {"12345678\x80", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"123456789\xFF", "invalid utf-8 sequence of 1 bytes from index 9"},
      {"12345678abcdefgh\xE2\x82", "incomplete utf-8 byte sequence from index 16"},
      {"12345678\xC3\xA9" "abcdefgh\xC3\xA9" "ijklmnopq", ""},
      {"12345678\xC3\xA9" "abcdefgh\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::optional<Utf8Error> error = find_utf8_error(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.error.empty());
    EXPECT_EQ(error ? error->to_string() : std::string(), c.error);
  }
}

TEST(Utf8, SequenceLengthAtAPosition) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xFF";
  EXPECT_EQ(utf8_sequence_length(text, 0), 1u);
  EXPECT_EQ(utf8_sequence_length(text, 1), 2u);
  EXPECT_EQ(utf8_sequence_length(text, 3), 3u);
  EXPECT_EQ(utf8_sequence_length(text, 6), 4u);
  EXPECT_EQ(utf8_sequence_length(text, 10), 0u);
  EXPECT_EQ(utf8_sequence_length(text, 2), 0u);  // a continuation byte
}

TEST(Utf8, LossyDecodingReplacesEachBrokenSequence) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"price", "price"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // one replacement per bad byte
      {"x\xE2\x82(", "x\xEF\xBF\xBD("},                    // a broken 3-byte sequence is one
      {"ok\xF0\x9F\x98", "ok\xEF\xBF\xBD"},               // incomplete at the end
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three bad bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(lossy_utf8(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace quorvex
