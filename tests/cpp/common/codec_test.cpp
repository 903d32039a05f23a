/*
 * Pins the byte format that Encoder writes and Decoder reads: varints, zigzag for signed integers,
 * little-endian floats, and length prefixes for strings and byte runs. Failures travel as values:
 * a bad put shows up at finish, and a bad read returns an error with a kind and a message. Several
 * tests spell out the expected bytes, since a round trip alone would miss a change made to both
 * sides.
 */
#include "src/common/codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorvex::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Ends an encoder and gives its bytes. EXPECT_TRUE is used because the ASSERT macros need a
// function returning void; on failure the caller still gets an empty vector to compare.
Bytes finish(Encoder&& enc) {
  auto bytes = std::move(enc).finish();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : Bytes{};
}

// Each byte carries seven bits, lowest group first, with the top bit set while more follow. For
// 300 the low group is 0x2C, written 0xAC, and 300 >> 7 leaves 0x02. The pairs 127/128 and
// 16383/16384 sit on either side of a change in length.
TEST(Codec, UnsignedVarintBoundaries) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {65535, {0xFF, 0xFF, 0x03}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {0x100000000ull, {0x80, 0x80, 0x80, 0x80, 0x10}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Encoder enc;
    enc.put_u64(c.value);
    EXPECT_EQ(finish(std::move(enc)), c.bytes);

    Decoder dec(c.bytes);
    auto v64 = dec.read_u64();
    ASSERT_TRUE(v64) << v64.error().message();
    EXPECT_EQ(*v64, c.value);
    EXPECT_EQ(dec.remaining(), 0u);

    // The narrower readers accept exactly the values of their width.
    Decoder dec32(c.bytes);
    // 0xFFFFFFFF ends in 0x0F, the four bits a fifth byte may add; 0x100000000 ends in 0x10, which
    // is bit 32, so only the 64-bit reader takes it.
    EXPECT_EQ(dec32.read_u32().has_value(), c.value <= 0xFFFFFFFFull);
    Decoder dec16(c.bytes);
    EXPECT_EQ(dec16.read_u16().has_value(), c.value <= 0xFFFF);
  }
}

// The writers share one varint form, with no padding to their type's width, so a field may later
// be read with a wider type than it was written with.
TEST(Codec, NarrowWritersMatchTheWideEncoding) {
  Encoder enc;
  enc.put_u16(65535);
  enc.put_u32(300);
  enc.put_variant(2);
  enc.put_len(5);
  EXPECT_EQ(finish(std::move(enc)), (Bytes{0xFF, 0xFF, 0x03, 0xAC, 0x02, 0x02, 0x05}));
}

// Zigzag sends n >= 0 to 2n and n < 0 to -2n - 1, so small values of either sign stay short: -64
// becomes 127 and fits one byte, 64 becomes 128 and needs two. The two extremes take the top two
// codes.
TEST(Codec, ZigzagSignedValues) {
  struct Case {
    std::int64_t value;
    std::uint64_t code;
  };
  const std::vector<Case> cases = {
      {0, 0},
      {-1, 1},
      {1, 2},
      {-2, 3},
      {63, 126},
      {-64, 127},
      {64, 128},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max() - 1},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Encoder signed_enc;
    signed_enc.put_i64(c.value);
    Encoder unsigned_enc;
    unsigned_enc.put_u64(c.code);
    const Bytes bytes = finish(std::move(signed_enc));
    EXPECT_EQ(bytes, finish(std::move(unsigned_enc)));
    Decoder dec(bytes);
    auto back = dec.read_i64();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value);
  }
}

// The width limit applies to the zigzag code as an unsigned number: i32 min and max become 2^32 -
// 1 and 2^32 - 2, which need all 32 bits and must still be accepted.
TEST(Codec, NarrowSignedExtremesRoundTrip) {
  Encoder enc;
  enc.put_i16(std::numeric_limits<std::int16_t>::min());
  enc.put_i16(std::numeric_limits<std::int16_t>::max());
  enc.put_i32(std::numeric_limits<std::int32_t>::min());
  enc.put_i32(std::numeric_limits<std::int32_t>::max());
  const Bytes bytes = finish(std::move(enc));
  // i16 min zigzags to 65535: three bytes, the widest a u16 varint may be.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 3), (Bytes{0xFF, 0xFF, 0x03}));
  Decoder dec(bytes);
  EXPECT_EQ(*dec.read_i16(), std::numeric_limits<std::int16_t>::min());
  EXPECT_EQ(*dec.read_i16(), std::numeric_limits<std::int16_t>::max());
  EXPECT_EQ(*dec.read_i32(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(*dec.read_i32(), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(dec.remaining(), 0u);
}

// The build parameters of an HNSW graph with their defaults (m 16,
// ef_construction 100, ml 1/ln 16, seed 42, max_level 8, no quantized
// construction) have one fixed byte form that segment files depend on.
TEST(Codec, GoldenHnswParameterBytes) {
  Encoder enc;
  enc.put_u64(16);
  enc.put_u64(100);
  // Divided in double and narrowed once; doing the division in float could round to other bits and
  // change the golden bytes.
  enc.put_f32(static_cast<float>(1.0 / std::log(16.0)));
  enc.put_u64(42);
  enc.put_u8(8);
  enc.put_bool(false);
  const Bytes bytes = finish(std::move(enc));
  // One byte each for 16 and 100, four for the float 0x3EB8AA3B, then one each for 42, 8 and
  // false: nine in all, with nothing between fields to mark them.
  EXPECT_EQ(bytes, (Bytes{0x10, 0x64, 0x3B, 0xAA, 0xB8, 0x3E, 0x2A, 0x08, 0x00}));

  Bytes with_trailing = bytes;
  with_trailing.push_back(0xEE);  // bytes after the last field are ignored
  Decoder dec(with_trailing);
  EXPECT_EQ(*dec.read_u64(), 16u);
  EXPECT_EQ(*dec.read_u64(), 100u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(*dec.read_f32()), 0x3EB8AA3Bu);
  EXPECT_EQ(*dec.read_u64(), 42u);
  EXPECT_EQ(*dec.read_u8(), 8u);
  EXPECT_EQ(*dec.read_bool(), false);
  // Only the 0xEE is left. The decoder does not insist on reaching the end, so a caller that cares
  // must look at remaining().
  EXPECT_EQ(dec.remaining(), 1u);
}

// The patterns include signed zeros, infinities, denormals and NaNs with payload bits. They are
// compared as integers because a NaN is unequal to itself and -0.0 equals 0.0, so a float
// comparison would fail on correct data and miss a lost sign.
TEST(Codec, FloatsKeepTheirExactBits) {
  const std::vector<std::uint32_t> f32_bits = {0x00000000, 0x80000000, 0x3F800000, 0x7F800000,
                                               0xFF800000, 0x7FC00001, 0xFFA00000, 0x00000001};
  const std::vector<std::uint64_t> f64_bits = {0x8000000000000000ull, 0x7FF0000000000001ull,
                                               0x3FF0000000000000ull, 0x0000000000000001ull};
  Encoder enc;
  for (auto b : f32_bits) enc.put_f32(std::bit_cast<float>(b));
  for (auto b : f64_bits) enc.put_f64(std::bit_cast<double>(b));
  const Bytes bytes = finish(std::move(enc));
  // 8 floats of 4 bytes and 4 doubles of 8 make 64. This must stop the test on a mismatch, since
  // the slice below takes bytes 8 to 11, the third float.
  ASSERT_EQ(bytes.size(), f32_bits.size() * 4 + f64_bits.size() * 8);
  // Little-endian: 1.0f is 00 00 80 3F.
  EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 12), (Bytes{0x00, 0x00, 0x80, 0x3F}));
  Decoder dec(bytes);
  for (auto b : f32_bits) EXPECT_EQ(std::bit_cast<std::uint32_t>(*dec.read_f32()), b);
  for (auto b : f64_bits) EXPECT_EQ(std::bit_cast<std::uint64_t>(*dec.read_f64()), b);
}

// The bytes hold no names or types, so reads must follow the order of the puts. An option tag
// stands alone: the value after a true tag, here the string x, has its own put and read.
TEST(Codec, StringsBytesOptionsAndVariantsRoundTrip) {
  Encoder enc;
  enc.put_str("");
  enc.put_str("h\xC3\xA9llo \xF0\x9F\x98\x80");
  enc.put_bytes(Bytes{0, 255, 7});
  enc.put_option_tag(false);
  enc.put_option_tag(true);
  enc.put_str("x");
  enc.put_variant(6);
  enc.put_len(2);
  enc.put_raw(Bytes{9, 8});
  const Bytes bytes = finish(std::move(enc));
  EXPECT_EQ(bytes[0], 0x00);
  EXPECT_EQ(bytes[1], 11);  // byte length, not character count

  Decoder dec(bytes);
  EXPECT_EQ(*dec.read_str(), "");
  EXPECT_EQ(*dec.read_str(), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_EQ(*dec.read_bytes(), (Bytes{0, 255, 7}));
  EXPECT_FALSE(*dec.read_option_tag());
  EXPECT_TRUE(*dec.read_option_tag());
  EXPECT_EQ(*dec.read_str_view(), "x");
  EXPECT_EQ(*dec.read_variant(7), 6u);
  // The argument is the least size of one element: a count of 2 at 1 byte each passes because
  // exactly two bytes remain.
  EXPECT_EQ(*dec.read_len(1), 2u);
  auto raw = dec.read_raw(2);
  ASSERT_TRUE(raw);
  EXPECT_EQ(Bytes(raw->begin(), raw->end()), (Bytes{9, 8}));
  EXPECT_EQ(dec.remaining(), 0u);
}

// An encoding error sticks: later good puts do not clear it, and finish gives the error in place
// of the bytes. The index in the message is 2 because o and k take 0 and 1.
TEST(Codec, EncoderRefusesTextThatCouldNotBeReadBack) {
  Encoder enc;
  enc.put_u8(1);
  enc.put_str("ok\xFF");
  enc.put_str("later text is still fine");
  EXPECT_FALSE(enc.ok());
  auto bytes = std::move(enc).finish();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind(), CodecErrorKind::InvalidUtf8);
  EXPECT_EQ(bytes.error().message(),
            "string to encode is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2");
}

// The error kind of a read, or nothing when it succeeded.
template <class R>
std::optional<CodecErrorKind> kind_of(const R& r) {
  if (r) return std::nullopt;
  return r.error().kind();
}

// Every hostile input gives its error kind, leaves the position where it
// was, and allocates nothing beyond the caps: the huge lengths below would
// abort a sanitizer build if anything tried to reserve them.
TEST(Codec, HostileInputIsRefused) {
  using Read = std::function<std::optional<CodecErrorKind>(Decoder&)>;
  struct Case {
    const char* name;
    Bytes input;
    Read read;
    CodecErrorKind kind;
  };
  const Read u16 = [](Decoder& d) { return kind_of(d.read_u16()); };
  const Read u32 = [](Decoder& d) { return kind_of(d.read_u32()); };
  const Read u64 = [](Decoder& d) { return kind_of(d.read_u64()); };
  const Read i32 = [](Decoder& d) { return kind_of(d.read_i32()); };
  const Read str = [](Decoder& d) { return kind_of(d.read_str()); };
  const Read bytes = [](Decoder& d) { return kind_of(d.read_bytes()); };
  const Read count1 = [](Decoder& d) { return kind_of(d.read_len(1)); };
  const Read variant3 = [](Decoder& d) { return kind_of(d.read_variant(3)); };
  const Read option = [](Decoder& d) { return kind_of(d.read_option_tag()); };
  const Bytes max_u64 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  // A varint is too long when the last byte its width allows still asks for more: the third for
  // u16, the fifth for u32, the tenth for u64. It overflows when that byte carries bits past the
  // width: a u16 has two bits left in its third byte, so 0x03 fits and 0x04 does not. Lengths are
  // held against the bytes remaining or a cap: two 4-byte elements need 8 bytes and only 7 follow.
  // A count of elements of size 0 is bounded as well, though such elements would need no input.
  const std::vector<Case> cases = {
      {"empty u8", {}, [](Decoder& d) { return kind_of(d.read_u8()); },
       CodecErrorKind::UnexpectedEnd},
      {"empty varint", {}, u64, CodecErrorKind::UnexpectedEnd},
      {"varint cut after continuation", {0x80, 0x80}, u64, CodecErrorKind::UnexpectedEnd},
      {"u16 of four bytes", {0x80, 0x80, 0x80, 0x00}, u16, CodecErrorKind::VarintTooLong},
      {"u16 extra bits", {0xFF, 0xFF, 0x04}, u16, CodecErrorKind::VarintOverflow},
      {"u32 of six bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, u32,
       CodecErrorKind::VarintTooLong},
      {"u32 extra bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, u32, CodecErrorKind::VarintOverflow},
      {"i32 extra bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, i32, CodecErrorKind::VarintOverflow},
      {"u64 of eleven bytes", Bytes(10, 0x80), u64, CodecErrorKind::VarintTooLong},
      {"u64 extra bits", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, u64,
       CodecErrorKind::VarintOverflow},
      {"bool 2", {0x02}, [](Decoder& d) { return kind_of(d.read_bool()); },
       CodecErrorKind::InvalidBool},
      {"option tag 2", {0x02}, option, CodecErrorKind::InvalidOptionTag},
      {"option tag 0xFF", {0xFF}, option, CodecErrorKind::InvalidOptionTag},
      {"empty option tag", {}, option, CodecErrorKind::UnexpectedEnd},
      {"f32 short", {0x00, 0x00, 0x80}, [](Decoder& d) { return kind_of(d.read_f32()); },
       CodecErrorKind::UnexpectedEnd},
      {"f64 short", Bytes(7, 0), [](Decoder& d) { return kind_of(d.read_f64()); },
       CodecErrorKind::UnexpectedEnd},
      {"raw short", {1, 2}, [](Decoder& d) { return kind_of(d.read_raw(3)); },
       CodecErrorKind::UnexpectedEnd},
      {"string with cut length", {0x80}, str, CodecErrorKind::UnexpectedEnd},
      {"string longer than input", {0x05, 'a', 'b'}, str, CodecErrorKind::LengthTooLarge},
      {"string of 2^63 bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, str,
       CodecErrorKind::LengthTooLarge},
      {"bytes of 2^64-1", max_u64, bytes, CodecErrorKind::LengthTooLarge},
      {"byte view of 2^64-1", max_u64, [](Decoder& d) { return kind_of(d.read_bytes_view()); },
       CodecErrorKind::LengthTooLarge},
      {"string over its cap", {0x03, 'a', 'b', 'c'},
       [](Decoder& d) { return kind_of(d.read_str(2)); }, CodecErrorKind::LengthTooLarge},
      {"lone continuation byte", {0x01, 0x80}, str, CodecErrorKind::InvalidUtf8},
      {"over-long slash", {0x02, 0xC0, 0xAF}, str, CodecErrorKind::InvalidUtf8},
      {"surrogate", {0x03, 0xED, 0xA0, 0x80}, str, CodecErrorKind::InvalidUtf8},
      {"above U+10FFFF", {0x04, 0xF4, 0x90, 0x80, 0x80}, str, CodecErrorKind::InvalidUtf8},
      {"cut sequence", {0x02, 'a', 0xE2}, str, CodecErrorKind::InvalidUtf8},
      {"invalid view", {0x01, 0xFF}, [](Decoder& d) { return kind_of(d.read_str_view()); },
       CodecErrorKind::InvalidUtf8},
      {"count beyond remaining", {0x04, 1, 2, 3}, count1, CodecErrorKind::LengthTooLarge},
      {"count of 4-byte elements", {0x02, 1, 2, 3, 4, 5, 6, 7},
       [](Decoder& d) { return kind_of(d.read_len(4)); }, CodecErrorKind::LengthTooLarge},
      {"huge count", max_u64, count1, CodecErrorKind::LengthTooLarge},
      {"huge count of empty elements", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
       [](Decoder& d) { return kind_of(d.read_len(0)); }, CodecErrorKind::LengthTooLarge},
      {"count over its cap", {0x03, 0, 0, 0},
       [](Decoder& d) { return kind_of(d.read_len(1, 2)); }, CodecErrorKind::LengthTooLarge},
      {"variant out of range", {0x03}, variant3, CodecErrorKind::InvalidVariant},
      {"variant beyond u32", {0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, variant3,
       CodecErrorKind::VarintOverflow},
      {"variant of empty input", {}, variant3, CodecErrorKind::UnexpectedEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input = {0x07};  // one good value first, so positions are not 0
    input.insert(input.end(), c.input.begin(), c.input.end());
    Decoder dec(input);
    ASSERT_EQ(*dec.read_u8(), 0x07);
    EXPECT_EQ(c.read(dec), c.kind);
    // A length prefix that decoded well is given back too: for 05 'a' 'b' the position returns to
    // 1, not 2, although the length itself could be read.
    EXPECT_EQ(dec.position(), 1u);
  }
}

// Offsets name where the failing field starts, not the byte that broke it. The string case has two
// numbers: offset 0 is its length byte in the input, while index 0 counts within the text after
// that byte.
TEST(Codec, ErrorTextsNameTheProblemAndTheOffset) {
  struct Case {
    Bytes input;
    std::function<std::string(Decoder&)> read;
    std::string message;
  };
  // Gives ok on success, so a read that should have failed shows up as a text mismatch instead of
  // asking for an error that is not there.
  auto err = [](auto r) { return r ? std::string("ok") : r.error().message(); };
  const std::vector<Case> cases = {
      {{0x80}, [&](Decoder& d) { return err(d.read_u32()); },
       "unexpected end of input at offset 0: need 2 bytes, have 1"},
      {{0x80, 0x80, 0x80, 0x80, 0x80}, [&](Decoder& d) { return err(d.read_u32()); },
       "varint at offset 0 is longer than 5 bytes"},
      {{0xFF, 0xFF, 0x07}, [&](Decoder& d) { return err(d.read_u16()); },
       "varint at offset 0 does not fit in 16 bits"},
      {{0x02}, [&](Decoder& d) { return err(d.read_option_tag()); },
       "invalid option tag byte 2 at offset 0, expected 0 or 1"},
      {{0x02}, [&](Decoder& d) { return err(d.read_bool()); },
       "invalid bool byte 2 at offset 0, expected 0 or 1"},
      {{0x02, 0xC3, 0x28}, [&](Decoder& d) { return err(d.read_str()); },
       "string at offset 0 is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {{0x09, 'a'}, [&](Decoder& d) { return err(d.read_bytes()); },
       "length 9 at offset 0 exceeds the 1 bytes remaining"},
      {{0x05}, [&](Decoder& d) { return err(d.read_variant(3)); },
       "invalid variant index 5 at offset 0, expected less than 3"},
  };
  for (const Case& c : cases) {
    Decoder dec(c.input);
    EXPECT_EQ(c.read(dec), c.message);
  }
  EXPECT_EQ(CodecError::custom("bitmap is not valid").message(), "bitmap is not valid");
  EXPECT_EQ(CodecError::custom("x").kind(), CodecErrorKind::Custom);
}

// The prefix counts towards size(): two bytes given plus one for the varint 1 make 3.
TEST(Codec, EncoderAppendsAfterAPrefix) {
  Encoder enc(Bytes{0xAA, 0xBB});
  enc.put_u32(1);
  EXPECT_EQ(enc.size(), 3u);
  EXPECT_EQ(finish(std::move(enc)), (Bytes{0xAA, 0xBB, 0x01}));
}

TEST(Codec, NonMinimalVarintsWithinTheWidthAreAccepted) {
  // Padding with 0x80 groups changes no bits; only the length and the final
  // byte's spare bits are limited.
  const Bytes zero_in_five = {0x80, 0x80, 0x80, 0x80, 0x00};
  Decoder dec(zero_in_five);
  // The encoder writes 0 as a single 00, so decoding and encoding again need not give back the
  // same bytes.
  EXPECT_EQ(*dec.read_u32(), 0u);
}

}  // namespace
}  // namespace quorvex::codec
