/*
 * Pins the byte format of the serialization layer and how its readers fail. Values are written to
 * an in-memory sink and compared with literal bytes, then read back through a cursor that moves
 * past what it consumes. Tables and random values cover fixed-width numbers, VInts, strings and
 * vectors. The error kind, the message and often the count of unread bytes are checked too, so
 * changing any of them breaks tests here. The last test chains all these encodings in one record
 * and cuts it at random points.
 */
#include "tessary/common/binary_serializable.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tessary {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <class T>
Bytes encode(const T& value) {
  VecSink sink;
  EXPECT_TRUE(serialize(value, sink));
  return sink.take();
}

// Decodes one T from the front of `bytes` and does not insist that the input is used up. `left`
// receives the number of unread bytes, and it is set on failure as well, so tests can see how far
// a failed read got.
template <class T>
IoResult<T> decode_all(const Bytes& bytes, std::size_t* left = nullptr) {
  std::span<const std::uint8_t> cursor(bytes);
  auto result = deserialize<T>(cursor);
  if (left) *left = cursor.size();
  return result;
}

TEST(BinarySerializable, FixedWidthLittleEndian) {
  EXPECT_EQ(encode(std::uint8_t{0xAB}), (Bytes{0xAB}));
  EXPECT_EQ(encode(std::uint16_t{0x1234}), (Bytes{0x34, 0x12}));
  EXPECT_EQ(encode(std::uint32_t{0x12345678}), (Bytes{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(encode(std::uint64_t{0x0102030405060708}), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(encode(std::int64_t{-2}), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  // 1.0 has the IEEE 754 bit pattern 0x3FF0000000000000, written lowest byte first like the
  // integers.
  EXPECT_EQ(encode(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(encode(true), (Bytes{1}));
  EXPECT_EQ(encode(false), (Bytes{0}));
  const u128 big = (u128{0x0102030405060708} << 64) | 0x090A0B0C0D0E0F10;
  EXPECT_EQ(encode(big), (Bytes{0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  auto back = decode_all<u128>(encode(big));
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == big);
}

TEST(BinarySerializable, ShortFixedWidthInputFails) {
  const Bytes seven = {1, 2, 3, 4, 5, 6, 7};
  std::size_t left = 99;
  auto r = decode_all<std::uint64_t>(seven, &left);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
  // A failed fixed-width read uses up the input: the seven bytes are gone although no value came
  // out.
  EXPECT_EQ(left, 0u);

  // The same reader works on OwnedBytes. Four of the seven bytes form the value and the other
  // three stay in place.
  OwnedBytes owned(seven);
  auto from_owned = deserialize<std::uint32_t>(owned);
  ASSERT_TRUE(from_owned);
  EXPECT_EQ(*from_owned, 0x04030201u);
  EXPECT_EQ(owned.len(), 3u);
}

TEST(BinarySerializable, BoolRefusesOtherBytes) {
  for (std::uint8_t b : {2, 3, 255}) {
    auto r = decode_all<bool>(Bytes{b});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "invalid bool value on deserialization, data corrupted");
  }
  EXPECT_EQ(*decode_all<bool>(Bytes{1}), true);
}

// A VInt holds 7 bits per byte, lowest group first, and the high bit marks the last byte. 300 is
// 0x2C (44) plus 2 * 128, hence 0x2C 0x82, and the 0x99 after it stays unread. Nine bytes carry 63
// bits, so a tenth may only add bit 63: 0x81 is accepted there and 0x82 overflows.
TEST(VInt, DecodingTable) {
  const struct {
    Bytes bytes;
    bool ok;
    std::uint64_t value;
    std::size_t consumed;
    const char* error;
  } rows[] = {
      {{0x80}, true, 0, 1, ""},
      {{0x2C, 0x82, 0x99}, true, 300, 2, ""},
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}, true, UINT64_MAX, 10, ""},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x81}, true, std::uint64_t{1} << 63, 10, ""},
      {{0x00}, false, 0, 1, "Reach end of buffer while reading VInt"},
      {{}, false, 0, 0, "Reach end of buffer while reading VInt"},
      {{0x01, 0x02, 0x03}, false, 0, 3, "Reach end of buffer while reading VInt"},
      {Bytes(11, 0x01), false, 0, 10, "VInt is longer than 10 bytes"},
      {{0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x82}, false, 0, 10, "VInt overflows 64 bits"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes.size());
    std::size_t left = 0;
    auto r = decode_all<VInt>(row.bytes, &left);
    // Consumption is checked for failing rows too: the reader stops after 10 bytes even when an
    // eleventh is present.
    EXPECT_EQ(row.bytes.size() - left, row.consumed);
    ASSERT_EQ(r.has_value(), row.ok);
    if (row.ok) {
      EXPECT_EQ(r->value, row.value);
      // Encoding the value again must give exactly the consumed bytes, without any trailing ones.
      EXPECT_EQ(encode(VInt{row.value}), Bytes(row.bytes.begin(), row.bytes.begin() + static_cast<long>(row.consumed)));
    } else {
      EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
      EXPECT_EQ(r.error().message(), row.error);
    }
  }
}

// Decoding takes a word-at-a-time path when 8 bytes are at hand and a
// byte loop otherwise; both must agree at every length.
TEST(VInt, EveryLengthDecodesTheSameWithAndWithoutSlack) {
  std::mt19937_64 rng(5);
  for (int bits = 0; bits <= 64; ++bits) {
    for (int k = 0; k < 20; ++k) {
      // Builds a value of exactly `bits` significant bits by forcing the top one, so each encoded
      // length is reached. For bits = 8 the result lies in 128..255 and takes two bytes. Zero is
      // handled apart because a shift by 64 is undefined.
      const std::uint64_t v = bits == 0 ? 0 : (rng() >> (64 - bits)) | (std::uint64_t{1} << (bits - 1));
      Bytes exact;
      vint_serialize_into_vec(v, exact);
      Bytes padded = exact;
      // The padding bytes have the high bit clear, so a decoder that missed the end of the number
      // would run on into them. Nine of them also guarantee that 8 bytes are at hand for even the
      // shortest number.
      padded.insert(padded.end(), 9, 0x55);
      std::size_t left_exact = 0;
      std::size_t left_padded = 0;
      auto a = decode_all<VInt>(exact, &left_exact);
      auto b = decode_all<VInt>(padded, &left_padded);
      ASSERT_TRUE(a && b) << v;
      EXPECT_EQ(a->value, v);
      EXPECT_EQ(b->value, v);
      EXPECT_EQ(left_exact, 0u);
      EXPECT_EQ(left_padded, 9u);
    }
  }
}

TEST(VInt, U128FormRoundTripsAtItsLimits) {
  const u128 max = ~u128{0};
  for (u128 v : {u128{0}, u128{127}, u128{128}, u128{UINT64_MAX}, u128{UINT64_MAX} + 1, max}) {
    Bytes bytes = encode(VIntU128{v});
    EXPECT_EQ(bytes.back() & 0x80, 0x80);
    auto back = decode_all<VIntU128>(bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->value == v);
  }
  // 128 bits in groups of 7 need 19 bytes, since 18 groups hold only 126 bits.
  EXPECT_EQ(encode(VIntU128{max}).size(), 19u);
  EXPECT_EQ(decode_all<VIntU128>(Bytes{0x00}).error().message(), "Reach end of buffer while reading VInt");
  EXPECT_EQ(decode_all<VIntU128>(Bytes(20, 0x00)).error().message(), "VInt is longer than 19 bytes");
}

TEST(VInt, CheckedU32FormReportsCorruption) {
  const Bytes bad = {0x01, 0x02, 0x03, 0x04, 0x05, 0x86};
  std::span<const std::uint8_t> cursor(bad);
  auto r = try_read_u32_vint(cursor);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().message(), "Corrupted data. Invalid VInt 32");
  // On failure this reader leaves the cursor where it was, unlike the VInt reads above, which
  // consume what they looked at.
  EXPECT_EQ(cursor.size(), bad.size());

  // Four groups of 0x7F fill 28 bits and 0x8F adds the top four, which gives UINT32_MAX in five
  // bytes. The 0x80 behind it must stay unread.
  const Bytes good = {0x7F, 0x7F, 0x7F, 0x7F, 0x8F, 0x80};
  cursor = good;
  EXPECT_EQ(*try_read_u32_vint(cursor), UINT32_MAX);
  EXPECT_EQ(cursor.size(), 1u);
}

TEST(BinarySerializable, StringsAndByteVectors) {
  EXPECT_EQ(encode(std::string("abc")), (Bytes{0x83, 'a', 'b', 'c'}));
  // The length prefix is a VInt, so 200 characters need two bytes of prefix.
  EXPECT_EQ(num_bytes(std::string(200, 'x')), 202u);
  EXPECT_EQ(encode(std::string_view("hi")), encode(std::string("hi")));
  EXPECT_EQ(encode(Bytes{7, 8}), (Bytes{0x82, 7, 8}));
  const Bytes raw = {7, 8};
  EXPECT_EQ(encode(std::span<const std::uint8_t>(raw)), (Bytes{0x82, 7, 8}));

  auto s = decode_all<std::string>(Bytes{0x82, 0xC3, 0xA9});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "\xC3\xA9");

  // 0xFF cannot occur in UTF-8, so the text is refused although its length is right.
  auto bad = decode_all<std::string>(Bytes{0x81, 0xFF});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
}

TEST(BinarySerializable, LengthPastTheInputIsAnErrorNotATruncatedValue) {
  // Length 5, only 3 bytes of text: reading a damaged id back must not give
  // a shorter, wrong id.
  std::size_t left = 99;
  auto s = decode_all<std::string>(Bytes{0x85, 'a', 'b', 'c'}, &left);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(s.error().message(), "failed to fill whole buffer");
  EXPECT_EQ(left, 0u);

  auto b = decode_all<Bytes>(Bytes{0x85, 1, 2});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), IoErrorKind::UnexpectedEof);
}

TEST(BinarySerializable, VectorsOfItems) {
  const std::vector<std::uint32_t> items = {1, 2, 0xFFFFFFFF};
  const Bytes bytes = encode(items);
  // One byte of VInt count, then three fixed-width items of 4 bytes each.
  EXPECT_EQ(bytes.size(), 1u + 12u);
  EXPECT_EQ(*decode_all<std::vector<std::uint32_t>>(bytes), items);

  const std::vector<std::string> words = {"a", "", "xyz"};
  EXPECT_EQ(*decode_all<std::vector<std::string>>(encode(words)), words);

  // A count far beyond the input ends with the item reader's error after the
  // input runs out, without reserving for the claimed count.
  Bytes huge_count;
  vint_serialize_into_vec(std::uint64_t{1} << 60, huge_count);
  huge_count.push_back(1);
  auto r = decode_all<std::vector<std::uint64_t>>(huge_count);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::UnexpectedEof);

  // A count of 2, a valid true, then 0x05: the error of the failing item becomes the error of the
  // whole vector.
  const Bytes bad_item = {0x82, 0x01, 0x05};
  EXPECT_EQ(decode_all<std::vector<bool>>(bad_item).error().message(),
            "invalid bool value on deserialization, data corrupted");
}

// A record of every encoding, written, truncated at random and read back:
// every prefix must either decode to the original values or fail, never
// read outside the bytes (checked by the sanitizer build).
TEST(BinarySerializable, RandomRoundTripWithTruncation) {
  std::mt19937_64 rng(20261212);
  for (int round = 0; round < 300; ++round) {
    // The random shift varies the magnitude, so short and long VInts both turn up.
    const std::uint64_t a = rng() >> (rng() % 64);
    const std::int64_t b = static_cast<std::int64_t>(rng());
    const u128 c = (u128{rng()} << 64) | rng();
    std::string text(rng() % 300, 'q');
    std::vector<std::uint64_t> vints(rng() % 20);
    for (auto& v : vints) v = rng() >> (rng() % 64);
    Bytes blob(rng() % 50);
    for (auto& x : blob) x = static_cast<std::uint8_t>(rng());
    const bool flag = rng() & 1;
    // Dividing a converted integer never yields NaN, so comparing with == after the round trip is
    // valid.
    const double d = static_cast<double>(rng()) / 7.0;

    VecSink sink;
    ASSERT_TRUE(serialize(VInt{a}, sink));
    ASSERT_TRUE(serialize(b, sink));
    ASSERT_TRUE(serialize(VIntU128{c}, sink));
    ASSERT_TRUE(serialize(text, sink));
    // Wrapping selects the VInt encoding per item; a plain vector of uint64 would be written with
    // 8 bytes each.
    std::vector<VInt> wrapped;
    for (auto v : vints) wrapped.push_back(VInt{v});
    ASSERT_TRUE(serialize(wrapped, sink));
    ASSERT_TRUE(serialize(blob, sink));
    ASSERT_TRUE(serialize(flag, sink));
    ASSERT_TRUE(serialize(d, sink));
    const Bytes full = sink.take();

    // Round 0 keeps the whole record, so the success path is certain to run. Later rounds cut
    // anywhere from 0 to the full size, both included.
    const std::size_t cut = round == 0 ? full.size() : rng() % (full.size() + 1);
    // A fresh heap buffer of exactly `cut` bytes, so any overread is caught.
    const Bytes prefix(full.begin(), full.begin() + static_cast<long>(cut));
    OwnedBytes reader(prefix);
    // Reads the fields in the order they were written and returns at the first error, so the
    // comparisons run only once the whole record has decoded.
    auto all = [&]() -> IoResult<void> {
      ASSIGN_OR_RETURN(VInt ra, deserialize<VInt>(reader));
      ASSIGN_OR_RETURN(std::int64_t rb, deserialize<std::int64_t>(reader));
      ASSIGN_OR_RETURN(VIntU128 rc, deserialize<VIntU128>(reader));
      ASSIGN_OR_RETURN(std::string rt, deserialize<std::string>(reader));
      ASSIGN_OR_RETURN(std::vector<VInt> rv, deserialize<std::vector<VInt>>(reader));
      ASSIGN_OR_RETURN(Bytes rblob, deserialize<Bytes>(reader));
      ASSIGN_OR_RETURN(bool rflag, deserialize<bool>(reader));
      ASSIGN_OR_RETURN(double rd, deserialize<double>(reader));
      EXPECT_EQ(ra.value, a);
      EXPECT_EQ(rb, b);
      EXPECT_TRUE(rc.value == c);
      EXPECT_EQ(rt, text);
      EXPECT_EQ(rv, wrapped);
      EXPECT_EQ(rblob, blob);
      EXPECT_EQ(rflag, flag);
      EXPECT_EQ(rd, d);
      return {};
    }();
    if (cut == full.size()) {
      EXPECT_TRUE(all) << all.error().to_string();
      EXPECT_TRUE(reader.is_empty());
    } else {
      // The record ends in a fixed 8-byte double, so any cut, even of one byte, leaves the last
      // field short.
      EXPECT_FALSE(all) << "a truncated record must not decode";
    }
  }
}

}  // namespace
}  // namespace tessary
