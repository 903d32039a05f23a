/*
 * Checks that utf8_sequences(start, end) splits a code point range into byte-range sequences that
 * accept exactly the UTF-8 encodings of that range. The proof sits in check_range, which matches
 * encoded scalars against the sequences and then counts the byte strings they accept; the tests
 * feed it hand-picked edges and seeded random ranges. Reversed ranges, ends past 0x10FFFF and the
 * order of the output are tested outside it.
 */
#include "tessary/regex/utf8_sequences.h"

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::regex {
namespace {

bool is_scalar(std::uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Every scalar in [start, end] matches exactly one sequence, the scalars
// just outside match none, and the sequences together match no more byte
// strings than there are scalars in the range (so nothing else).
void check_range(std::uint32_t start, std::uint32_t end) {
  SCOPED_TRACE(::testing::Message() << std::hex << start << ".." << end);
  const auto seqs = utf8_sequences(start, end);
  std::uint64_t scalars = 0;
  for (std::uint32_t c = start; c <= end; ++c) {
    if (!is_scalar(c)) continue;
    ++scalars;
    std::uint8_t buf[4];
    const std::size_t n = encode_utf8(c, buf);
    int hits = 0;
    for (const auto& s : seqs) hits += s.matches(buf, n) ? 1 : 0;
    ASSERT_EQ(hits, 1) << std::hex << c;
  }
  // Signed 64-bit values let start - 1 become -1 when start is 0, and the loop skips it; in 32
  // bits it would wrap to 0xFFFFFFFF.
  for (const std::int64_t c : {std::int64_t{start} - 1, std::int64_t{end} + 1, std::int64_t{start} - 200,
                               std::int64_t{end} + 200}) {
    if (c < 0 || !is_scalar(static_cast<std::uint32_t>(c))) continue;
    if (c >= start && c <= end) continue;
    std::uint8_t buf[4];
    const std::size_t n = encode_utf8(static_cast<std::uint32_t>(c), buf);
    for (const auto& s : seqs) ASSERT_FALSE(s.matches(buf, n)) << std::hex << c;
  }
  std::uint64_t strings = 0;
  for (const auto& s : seqs) {
    ASSERT_GE(s.len, 1u);
    ASSERT_LE(s.len, 4u);
    std::uint64_t product = 1;
    for (std::size_t i = 0; i < s.len; ++i) {
      ASSERT_LE(s.ranges[i].start, s.ranges[i].end);
      // For 0x80..0x7FF the lead bytes are C2..DF and the trail bytes 80..BF, so 30 * 64 = 1920
      // strings, as many as the range has scalars.
      product *= std::uint64_t{s.ranges[i].end} - s.ranges[i].start + 1;
    }
    strings += product;
  }
  EXPECT_EQ(strings, scalars);
}

TEST(Utf8Sequences, EdgeRanges) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges = {
      {0, 0},          {0, 0x7F},        {0x7F, 0x80},       {0x7E, 0x81},     {0x7FF, 0x800},
      {0x7FE, 0x801},  {0x80, 0x7FF},    {0xD7FF, 0xE000},   {0xD800, 0xDFFF}, {0xD7F0, 0xD810},
      {0xDFF0, 0xE010}, {0xFFFF, 0x10000}, {0xFFF0, 0x10010}, {0x10FFF0, 0x10FFFF}, {0x10FFFF, 0x10FFFF},
      {0, 0x10FFFF},   {0x800, 0xFFFF},  {0x10000, 0x10FFFF}, {0x1000, 0x1FFF},  {0x61, 0x7A},
  };
  for (const auto& [s, e] : ranges) check_range(s, e);
  EXPECT_TRUE(utf8_sequences(0xD800, 0xDFFF).empty());
  EXPECT_TRUE(utf8_sequences(5, 4).empty());
  // Ends of 0xFFFFFFFF stay out of check_range, whose 32-bit loop counter could never pass them.
  EXPECT_TRUE(utf8_sequences(0x110000, 0xFFFFFFFF).empty());
  EXPECT_EQ(utf8_sequences(0x10FFFF, 0xFFFFFFFF), utf8_sequences(0x10FFFF, 0x10FFFF));
}

TEST(Utf8Sequences, RandomRanges) {
  std::mt19937 rng(11);
  for (int i = 0; i < 60; ++i) {
    const std::uint32_t start = rng() % 0x110000;
    // One range in three may be up to 69999 wide and so cross several length boundaries; the
    // others stay below 3000 to keep the loops short.
    const std::uint32_t width = (i % 3 == 0) ? rng() % 70000 : rng() % 3000;
    check_range(start, std::min<std::uint32_t>(0x10FFFF, start + width));
  }
}

TEST(Utf8Sequences, OutputIsOrdered) {
  const auto seqs = utf8_sequences(0, 0x10FFFF);
  ASSERT_FALSE(seqs.empty());
  for (std::size_t i = 1; i < seqs.size(); ++i) {
    const auto& a = seqs[i - 1];
    const auto& b = seqs[i];
    // The strict lead-byte test suits the full range. A narrow one such as 0x1001..0x1080 needs
    // several sequences with lead byte E1.
    EXPECT_TRUE(a.len < b.len || (a.len == b.len && a.ranges[0].end < b.ranges[0].start)) << i;
  }
}

}  // namespace
}  // namespace tessary::regex
