/*
 * Pins the byte format of variable-length integers and the behaviour of the readers on bad input.
 * Each byte carries seven bits, lowest group first, and the high bit marks the last byte. Golden
 * rows are checked in both directions for 32-bit values, and for encoding and length for 64-bit
 * ones.
 */
#include "tessary/common/vint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "src/common/invariant.h"

namespace tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encode(std::uint64_t v) {
  Bytes out;
  vint_serialize_into_vec(v, out);
  return out;
}

TEST(VInt, GoldenEncodings) {
  const std::uint64_t two63 = std::uint64_t{1} << 63;
  // 300 is 2 * 128 + 44, so it is written as 0x2C and then 0x82, the 2 with the end bit set. Nine
  // bytes hold 63 bits, which is why 2^63 is the first value to need ten.
  const struct {
    std::uint64_t value;
    Bytes bytes;
  } rows[] = {
      {0, {0x80}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {(std::uint64_t{1} << 14) - 1, {0x7F, 0xFF}},
      {std::uint64_t{1} << 14, {0x00, 0x00, 0x81}},
      {two63 - 1, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}},
      {two63, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81}},
      {UINT64_MAX, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(encode(row.value), row.bytes);
    EXPECT_EQ(vint_encoded_len(row.value), row.bytes.size());
  }
}

TEST(VIntU32, GoldenEncodingsAndDecoding) {
  // Four bytes hold 28 bits, so 1 << 28 is the first value of five bytes. For UINT32_MAX the fifth
  // byte carries the remaining four bits: 0x0F with the end bit is 0x8F.
  const struct {
    std::uint32_t value;
    Bytes bytes;
  } rows[] = {
      {0, {0x80}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {(1u << 21) - 1, {0x7F, 0x7F, 0xFF}},
      {(1u << 28) - 1, {0x7F, 0x7F, 0x7F, 0xFF}},
      {1u << 28, {0x00, 0x00, 0x00, 0x00, 0x81}},
      {UINT32_MAX, {0x7F, 0x7F, 0x7F, 0x7F, 0x8F}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    std::array<std::uint8_t, 8> buf{};
    auto written = serialize_vint_u32(row.value, buf);
    EXPECT_EQ(Bytes(written.begin(), written.end()), row.bytes);

    Bytes input = row.bytes;
    input.push_back(0xAA);  // the next number's byte must stay unread
    std::span<const std::uint8_t> cursor(input);
    // The order matters: the first two calls leave the cursor alone, and read_u32_vint then moves
    // it past the number, leaving just the 0xAA byte.
    EXPECT_EQ(vint_len(cursor), row.bytes.size());
    EXPECT_EQ(read_u32_vint_no_advance(cursor), std::make_pair(row.value, row.bytes.size()));
    EXPECT_EQ(read_u32_vint(cursor), row.value);
    EXPECT_EQ(cursor.size(), 1u);
  }
}

TEST(VIntU32, RunAppendedAfterExistingBytesIsTheGoldenEncodingsInOrder) {
  // Every encoded length in one run, so the single growth is cut back to
  // exactly what was written; the bytes already there stay untouched.
  const std::vector<std::uint32_t> values = {0, 127, 128, (1u << 21) - 1, (1u << 28) - 1, 1u << 28, UINT32_MAX, 5};
  const Bytes expected = {0xEE, 0x80, 0xFF, 0x00, 0x81, 0x7F, 0x7F, 0xFF, 0x7F, 0x7F, 0x7F, 0xFF,
                          0x00, 0x00, 0x00, 0x00, 0x81, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x85};
  Bytes out = {0xEE};
  append_vint_u32s(values, out);
  EXPECT_EQ(out, expected);
  append_vint_u32s({}, out);
  EXPECT_EQ(out, expected);
}

TEST(VIntU32, MissingEndByteIsRefusedWithoutReadingPast) {
  // The last input does have an end byte, but as its sixth, beyond the five bytes a 32-bit value
  // may take, so it is refused like the others.
  const Bytes cases[] = {{}, {0x01}, {0x01, 0x02, 0x03, 0x04}, {0x01, 0x02, 0x03, 0x04, 0x05, 0x86}};
  for (const Bytes& input : cases) {
    SCOPED_TRACE(input.size());
    std::span<const std::uint8_t> cursor(input);
    try {
      (void)read_u32_vint(cursor);
      ADD_FAILURE() << "not refused";
    } catch (const quorvex::InvariantViolation& e) {
      EXPECT_STREQ(e.what(), "Corrupted data. Invalid VInt 32");
    }
    // A refused read leaves the cursor where it was.
    EXPECT_EQ(cursor.size(), input.size());
  }
}

TEST(VIntU32, ExcessHighBitsOfTheFifthByteAreDropped) {
  // The fifth byte holds seven payload bits but only four fit above the first 28, so 0xFF decodes
  // like 0x8F.
  const Bytes input = {0x7F, 0x7F, 0x7F, 0x7F, 0xFF};
  EXPECT_EQ(read_u32_vint_no_advance(input).first, UINT32_MAX);
}

}  // namespace
}  // namespace tessary
