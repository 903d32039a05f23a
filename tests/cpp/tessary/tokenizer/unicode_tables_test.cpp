// The compact tables against direct ICU calls over every code point, and the
// UTF-8 decoder against the standard's well-formedness rules.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "src/common/utf8.h"
#include "tessary/src/tokenizer/unicode_tables.h"

namespace tessary::tokenizer {
namespace {

// Encodes one code point as UTF-8, the form in which the lowercase and decoder tests compare
// results.
std::string utf8_of(char32_t cp) {
  std::string out;
  quorvex::append_utf8(out, cp);
  return out;
}

// Surrogates have no valid UTF-8 encoding, so the full sweeps below leave this range out.
bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

TEST(UnicodeTables, AlphanumericAgreesWithIcuForEveryCodePoint) {
  const AlphanumericTable& table = alphanumeric_table();
  std::size_t mismatches = 0;
  for (char32_t cp = 0; cp <= MAX_CODE_POINT; ++cp) {
    if (is_surrogate(cp)) continue;
    // The counter goes up only on a mismatch, since && skips the right side otherwise. The first
    // five are printed and the rest just counted, which keeps a badly broken table from flooding
    // the log.
    if (table.contains(cp) != icu_is_alphanumeric(cp) && ++mismatches <= 5) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(UnicodeTables, LowercaseAgreesWithIcuForEveryCodePoint) {
  const LowercaseTable& table = lowercase_table();
  std::size_t mismatches = 0;
  for (char32_t cp = 0; cp <= MAX_CODE_POINT; ++cp) {
    if (is_surrogate(cp)) continue;
    const std::string_view mapped = table.lookup(cp);
    // The table answers with an empty string for a code point that has no lowercase form of its
    // own, so the expected result is then the code point itself.
    const std::string got = mapped.empty() ? utf8_of(cp) : std::string(mapped);
    if (got != icu_lowercase(cp) && ++mismatches <= 5) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp);
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Fixed answers that do not come from ICU, so an error shared by the table and the ICU helper
// would still show. Some are easy to get wrong: the combining mark U+0345 counts as alphanumeric
// but U+0301 does not, and the fraction U+00BD and superscript U+00B2 do count.
TEST(UnicodeTables, ClassificationOfStableCodePoints) {
  struct Expect {
    char32_t cp;
    bool alphanumeric;
  };
  const std::vector<Expect> cases = {
      {U'a', true},     {U'Z', true},     {U'7', true},      {U'_', false},    {U'-', false},
      {U' ', false},    {0x00AD, false},  {0x00BD, true},    {0x00E9, true},   {0x0301, false},
      {0x0663, true},   {0x216B, true},   {0x65E5, true},    {0x1F600, false}, {0x00A0, false},
      {0x3000, false},  {0x0345, true},   {0x00B2, true},    {0x2019, false},  {0x10FFFF, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alphanumeric_table().contains(c.cp), c.alphanumeric) << std::hex << static_cast<std::uint32_t>(c.cp);
  }
}

// The decoder must accept exactly what the shared strict validator accepts,
// and never claim bytes past the end.
TEST(Utf8Decode, AgreesWithTheStrictValidatorOnEveryShortSequence) {
  // These 25 bytes sit at the edges of the UTF-8 rules. 0x80, 0x8F, 0x90, 0x9F, 0xA0 and 0xBF
  // bound the second-byte ranges that depend on the lead byte, while 0xC0, 0xC1, 0xF5 and 0xFF are
  // not valid in any position. Four positions give 390,625 sequences.
  const std::vector<unsigned char> interesting = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                                  0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3,
                                                  0xF4, 0xF5, 0xFF};
  std::array<unsigned char, 4> buf{};
  for (std::size_t len = 1; len <= 4; ++len) {
    std::size_t total = 1;
    for (std::size_t i = 0; i < len; ++i) total *= interesting.size();
    for (std::size_t n = 0; n < total; ++n) {
      // Reads n as a base-25 number with the lowest digit first, so each n gives a different
      // sequence. For n = 27 and length 2, the digits are 2 and 1, giving 0x7F 0x41.
      std::size_t k = n;
      for (std::size_t i = 0; i < len; ++i) {
        buf[i] = interesting[k % interesting.size()];
        k /= interesting.size();
      }
      const std::string_view bytes(reinterpret_cast<const char*>(buf.data()), len);
      char32_t cp = 0;
      const std::size_t got = decode_utf8(buf.data(), buf.data() + len, cp);
      const std::size_t want = quorvex::utf8_sequence_length(bytes, 0);
      ASSERT_EQ(got, want) << std::hex << int(buf[0]) << " len " << len;
      if (got != 0) {
        // Encoding the result again must restore the consumed bytes, which catches a wrong code
        // point returned with the right length.
        EXPECT_EQ(utf8_of(cp), std::string(bytes.substr(0, got)));
      }
    }
  }
}

}  // namespace
}  // namespace tessary::tokenizer
