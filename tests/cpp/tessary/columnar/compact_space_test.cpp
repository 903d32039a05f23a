// IP address columns: the compact space, the u128 payload and its readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/columnar/compact_space.h"
#include "tessary/columnar/compact_space_codec.h"
#include "tests/cpp/tessary/columnar/test_util.h"

namespace tessary::columnar {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Bytes;

Bytes payload_of(const std::vector<u128>& values) {
  VecSink sink;
  const SpanIterable<u128> iterable(values);
  EXPECT_TRUE(serialize_column_values_u128(iterable, sink).has_value());
  return sink.take();
}

// The header is read out of owned first and the decompressor then opens from the same bytes, so
// the two calls must keep this order. Meant for payloads that have to open; damaged ones go
// through open_exact.
CompactSpaceDecompressor open_payload(const Bytes& bytes) {
  OwnedBytes owned(bytes);
  const auto header = U128Header::deserialize(owned);
  EXPECT_TRUE(header.has_value());
  auto opened = CompactSpaceDecompressor::open(owned);
  EXPECT_TRUE(opened.has_value()) << opened.error().to_string();
  return std::move(*opened);
}

// The compact space is built from sorted, distinct values, but the row count still includes
// duplicates, because the saving from cutting a gap counts per row. For {10, 10, 1000, 1001, 1001}
// it gets three values and a count of 5.
std::vector<RangeMapping> ranges_of(const std::vector<u128>& values) {
  std::vector<u128> distinct = values;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  return get_compact_space(distinct, static_cast<std::uint32_t>(values.size())).ranges_mapping();
}

// One more 1001 separates the first two cases. Keeping the gap needs codes up to 992, so 10 bits;
// cutting it leaves codes 1 to 3, so 2 bits. A cut costs 36 bits: 4 rows save 4 * 8 = 32 and the
// gap stays, 5 rows save 40 and it goes.
TEST(CompactSpaceGolden, Payloads) {
  const struct {
    const char* name;
    std::vector<u128> values;
    Bytes bytes;
  } cases[] = {
      {"gap kept",
       {10, 10, 1000, 1001},
       {0x84, 0x01, 0x01, 0x04, 0xF0, 0x3D, 0xF8, 0, 0, 0, 0, 0, 0, 0, 0, 0x8A, 0x69, 0x87, 0x84, 0x0A, 0x81, 0x8A,
        0x5F, 0x87, 0x11, 0x00, 0x00, 0x00}},
      {"gap cut",
       {10, 10, 1000, 1001, 1001},
       {0x85, 0x01, 0xE5, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0x8A, 0x69, 0x87, 0x85, 0x02, 0x82, 0x8A, 0x80, 0x5E, 0x87,
        0x81, 0x13, 0x00, 0x00, 0x00}},
      {"no rows", {}, {0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x01, 0x81, 0x80, 0x80, 0x0F, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader below is fed the table's bytes, not the writer's, so a mistake shared by both
    // sides cannot cancel out.
    EXPECT_THAT(payload_of(c.values), ElementsAreArray(c.bytes));
    const CompactSpaceDecompressor column = open_payload(c.bytes);
    ASSERT_EQ(column.num_vals(), c.values.size());
    for (std::uint32_t r = 0; r < c.values.size(); ++r) EXPECT_TRUE(column.get_val(r) == c.values[r]) << r;
  }
  const CompactSpaceDecompressor kept = open_payload(cases[0].bytes);
  // With the gap kept, one range runs from 10 to 1001 and its codes start at 1, so 1000 becomes
  // 1000 - 10 + 1 = 991.
  EXPECT_THAT(std::vector<std::uint32_t>({kept.get(0), kept.get(1), kept.get(2), kept.get(3)}),
              ElementsAre(1, 1, 991, 992));
  EXPECT_EQ(kept.params().num_bits, 10);
  const CompactSpaceU64Accessor empty(open_payload(cases[2].bytes));
  EXPECT_EQ(empty.min_value(), 1u);
  EXPECT_EQ(empty.max_value(), 1u);
}

// The third number of a RangeMapping is the code of the range's first value; the next range
// carries on from the last code used. {5, 8, 1} takes codes 1 to 4.
TEST(CompactSpace, ChoosesItsBlanks) {
  // A gap of exactly 2 absent values is never cut, whatever it would save.
  std::vector<u128> two(200, 5);
  // Cutting out 6 and 7 would shrink the codes from 3 bits to 2 and save 201 bits, well over the
  // cost, yet the result must stay one range.
  two.push_back(8);
  EXPECT_THAT(ranges_of(two), ElementsAre(RangeMapping{5, 8, 1}));
  // A gap of 3 is a candidate, cut when it pays: 1 bit for each of 200
  // values against 36.
  std::vector<u128> three(200, 5);
  // Uncut, 5 to 9 takes codes 1 to 5 and so 3 bits; cut, codes 1 and 2 fit in 2 bits.
  three.push_back(9);
  EXPECT_THAT(ranges_of(three), ElementsAre(RangeMapping{5, 5, 1}, RangeMapping{9, 9, 2}));
  // ... and kept when it does not: 1 bit for each of 30 values.
  std::vector<u128> few(29, 5);
  few.push_back(9);
  EXPECT_THAT(ranges_of(few), ElementsAre(RangeMapping{5, 9, 1}));
  // The extremes: the amplitude saturates and the one gap is always cut.
  EXPECT_THAT(ranges_of({0, U128_MAX}), ElementsAre(RangeMapping{0, 0, 1}, RangeMapping{U128_MAX, U128_MAX, 2}));
  // No values must still yield one range, since a payload without a range is refused on opening
  // (see the "no range" damage). This is also why the empty column above has code bounds of 1.
  EXPECT_THAT(ranges_of({}), ElementsAre(RangeMapping{0, 0, 1}));
  // Gaps too wide for 32-bit codes are cut whatever they cost.
  EXPECT_THAT(ranges_of({7, u128{1} << 40, (u128{1} << 40) + 1}),
              ElementsAre(RangeMapping{7, 7, 1}, RangeMapping{u128{1} << 40, (u128{1} << 40) + 1, 2}));
}

TEST(CompactSpace, CodesAndValues) {
  const CompactSpace space({{10, 10, 1}, {1000, 1001, 2}});
  EXPECT_EQ(space.amplitude_compact_space(), 3u);
  EXPECT_EQ(space.u128_to_compact(10), 1u);
  EXPECT_EQ(space.u128_to_compact(1001), 3u);
  // A value in a blank has no code; the error instead gives the number of ranges below it. 5 is
  // under both ranges (0), 500 lies between them (1) and 2000 is above both (2).
  EXPECT_EQ(space.u128_to_compact(5).error(), 0u);
  EXPECT_EQ(space.u128_to_compact(500).error(), 1u);
  EXPECT_EQ(space.u128_to_compact(2000).error(), 2u);
  EXPECT_TRUE(space.compact_to_u128(1) == 10);
  EXPECT_TRUE(space.compact_to_u128(2) == 1000);
  EXPECT_TRUE(space.compact_to_u128(3) == 1001);
  // Blanks may neither overlap nor touch: between 0..9 and 10..20 no value is left to form a
  // range. finish consumes its builder, so the second check needs a fresh one.
  CompactSpaceBuilder overlapping;
  overlapping.add_blank({0, 9});
  overlapping.add_blank({5, 20});
  EXPECT_THROW((void)std::move(overlapping).finish(), quorvex::InvariantViolation);
  CompactSpaceBuilder adjacent;
  adjacent.add_blank({0, 9});
  adjacent.add_blank({10, 20});
  EXPECT_THROW((void)std::move(adjacent).finish(), quorvex::InvariantViolation);
}

// The gap from 11 to 999 is cut out here, with rows 0 and 1 at code 1, row 2 at code 2 and rows 3
// and 4 at code 3. A bound inside the blank moves inwards to the nearest covered value: from 11
// goes up to 1000, to 999 goes down to 10.
TEST(CompactSpaceRanges, Edges) {
  const std::vector<u128> values = {10, 10, 1000, 1001, 1001};
  const CompactSpaceDecompressor column = open_payload(payload_of(values));
  const struct {
    const char* name;
    u128 from, to;
    std::vector<std::uint32_t> rows;
  } cases[] = {
      {"both in one blank", 20, 900, {}},
      {"below to above", 0, U128_MAX, {0, 1, 2, 3, 4}},
      {"from a blank", 11, 1000, {2}},
      {"to a blank", 0, 999, {0, 1}},
      {"reversed", 1001, 10, {}},
      {"above all", 2000, 3000, {}},
      {"below all", 0, 9, {}},
  };
  for (const auto& c : cases) {
    // The leftover 77 shows that a query replaces the vector's contents instead of appending. The
    // row range of 100 also has to be clipped to the 5 rows.
    std::vector<std::uint32_t> rows = {77};
    column.get_row_ids_for_value_range({c.from, c.to}, {0, 100}, rows);
    EXPECT_EQ(rows, c.rows) << c.name;
  }
  // The code view: a lower bound of 0 counts as 1, an upper bound past the
  // largest code as the largest.
  const CompactSpaceU64Accessor codes(column);
  EXPECT_EQ(codes.min_value(), 1u);
  EXPECT_EQ(codes.max_value(), 3u);
  std::vector<std::uint32_t> rows;
  codes.get_row_ids_for_value_range({0, 1}, {0, 5}, rows);
  EXPECT_THAT(rows, ElementsAre(0, 1));
  codes.get_row_ids_for_value_range({3, 1000}, {0, 5}, rows);
  EXPECT_THAT(rows, ElementsAre(3, 4));
  // Only the upper bound is pulled back to the largest code. Doing the same to a lower bound of 4
  // would wrongly return rows 3 and 4.
  codes.get_row_ids_for_value_range({4, 1000}, {0, 5}, rows);
  EXPECT_TRUE(rows.empty());
}

TEST(CompactSpaceRoundTrip, ClusteredAddressesAnswerAsBruteForce) {
  std::mt19937_64 rng(105);
  std::vector<std::vector<u128>> sets;
  {
    // The two extremes span 2^128 values, a count that does not fit in a u128, and force wide gaps
    // to be cut so that codes fit in 32 bits.
    std::vector<u128> clustered = {0, U128_MAX};
    std::vector<u128> centers;
    for (int i = 0; i < 12; ++i) centers.push_back((u128{rng()} << 64) | rng());
    for (int i = 0; i < 3000; ++i) clustered.push_back(centers[rng() % centers.size()] + rng() % 5000);
    sets.push_back(clustered);
  }
  {
    // Neighbours 2, 3 and 4 apart (gaps of 1, 2 and 3 absent values).
    std::vector<u128> gaps;
    u128 v = 1000;
    for (int i = 0; i < 2000; ++i) gaps.push_back(v += 2 + rng() % 3);
    sets.push_back(gaps);
  }
  sets.push_back({U128_MAX, U128_MAX, U128_MAX - 1});
  sets.push_back({0});
  for (const std::vector<u128>& values : sets) {
    const CompactSpaceDecompressor column = open_payload(payload_of(values));
    const auto n = static_cast<std::uint32_t>(values.size());
    ASSERT_EQ(column.num_vals(), n);
    for (std::uint32_t r = 0; r < n; ++r) ASSERT_TRUE(column.get_val(r) == values[r]) << r;
    EXPECT_TRUE(column.min_value() == *std::min_element(values.begin(), values.end()));
    EXPECT_TRUE(column.max_value() == *std::max_element(values.begin(), values.end()));
    std::vector<u128> bounds = {0, U128_MAX};
    // A value and its two neighbours are where a mistake at the edge of a range or blank shows.
    // Next to 0 and U128_MAX the arithmetic wraps to the opposite extreme, which is a usable bound
    // too.
    for (int i = 0; i < 20; ++i) {
      const u128 v = values[rng() % n];
      bounds.push_back(v);
      bounds.push_back(v + 1);
      bounds.push_back(v - 1);
    }
    for (int q = 0; q < 60; ++q) {
      // The bounds are drawn independently, so reversed pairs occur; the brute force finds nothing
      // for them and the column must agree.
      const u128 lo = bounds[rng() % bounds.size()];
      const u128 hi = bounds[rng() % bounds.size()];
      // The start falls in the first half of the rows and the end lies 7 past the last, so the
      // column has to clip it.
      const RowRange rows{static_cast<std::uint32_t>(rng() % (n + 1) / 2), n + 7};
      std::vector<std::uint32_t> expected;
      for (std::uint32_t r = rows.start; r < n; ++r) {
        if (lo <= values[r] && values[r] <= hi) expected.push_back(r);
      }
      std::vector<std::uint32_t> got;
      column.get_row_ids_for_value_range({lo, hi}, rows, got);
      ASSERT_EQ(got, expected) << q;
    }
  }
}

TEST(CompactSpaceRoundTrip, AddressColumn) {
  std::vector<Ipv6Addr> addrs(4);
  addrs[0].octets[15] = 1;                   // ::1
  // The IPv4 address becomes an IPv6 one with 0xFFFF just above its 32 bits, so it sorts between
  // addrs[0] and the all-ones address.
  addrs[1] = into_ipv6_addr(Ipv4Addr{{192, 168, 0, 1}});
  addrs[2].octets.fill(0xFF);                // the largest address
  addrs[3] = addrs[1];
  VecSink sink;
  const SpanIterable<Ipv6Addr> iterable(addrs);
  ASSERT_TRUE(serialize_column_values_u128(iterable, sink).has_value());
  const auto column = open_u128_mapped(OwnedBytes(sink.bytes()));
  ASSERT_TRUE(column.has_value()) << column.error().to_string();
  for (std::uint32_t r = 0; r < 4; ++r) EXPECT_EQ((*column)->get_val(r), addrs[r]);
  EXPECT_EQ((*column)->min_value(), addrs[0]);
  EXPECT_EQ((*column)->max_value(), addrs[2]);
  std::vector<std::uint32_t> rows;
  (*column)->get_row_ids_for_value_range({addrs[1], addrs[2]}, {0, 4}, rows);
  EXPECT_THAT(rows, ElementsAre(1, 2, 3));
  // Octets count from the most significant down (192 becomes the high byte 0xC0), which keeps
  // numeric order equal to address order.
  EXPECT_TRUE(ip_to_u128(addrs[1]) == ((u128{0xFFFF} << 32) | 0xC0A80001u));
}

// The copy has no spare room behind it, as a vector's buffer may have, so a read past the end
// leaves the allocation. The shared owner travels with the span and keeps the bytes alive after
// this function returns.
OwnedBytes exact_bytes(const Bytes& bytes) {
  std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[std::max<std::size_t>(bytes.size(), 1)]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return OwnedBytes::from_owner(copy, std::span<const std::uint8_t>(copy.get(), bytes.size()));
}

IoResult<std::shared_ptr<const ColumnValues<Ipv6Addr>>> open_exact(const Bytes& bytes) {
  return open_u128_mapped(exact_bytes(bytes));
}

TEST(CompactSpaceCorruption, DamageIsAnErrorNotAColumn) {
  const Bytes flags(8, 0);
  const auto with = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The kind is compared for each entry, the message only where one is given. Running out of bytes
  // gives two different kinds: InvalidData inside a VInt, UnexpectedEof in a read of fixed size.
  const struct {
    const char* name;
    Bytes bytes;
    IoErrorKind kind;
    const char* message;
  } damages[] = {
      {"no header", {}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"no codec byte", {0x84}, IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"codec 2", {0x84, 0x02}, IoErrorKind::InvalidData, "Unknown code `2.`"},
      {"no params length", {0x80, 0x01, 0x00}, IoErrorKind::InvalidData, nullptr},
      {"params length beyond", {0x80, 0x01, 0x10, 0x00, 0x00, 0x00}, IoErrorKind::InvalidData, nullptr},
      {"flags cut", {0x80, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}, IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"min cut", with({{0x80, 0x01}, flags, {0x00}, {0x09, 0x00, 0x00, 0x00}}), IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"width missing", with({{0x80, 0x01}, flags, {0x80, 0x80, 0x80}, {0x0B, 0x00, 0x00, 0x00}}),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"width 33", with({{0x80, 0x01}, flags, {0x80, 0x80, 0x80, 33, 0x81, 0x80, 0x80}, {0x0F, 0x00, 0x00, 0x00}}),
       IoErrorKind::InvalidData, nullptr},
      {"count above u32",
       with({{0x80, 0x01}, flags, {0x80, 0x80, 0x00, 0x00, 0x00, 0x00, 0x90, 0x01, 0x81, 0x80, 0x80},
             {0x13, 0x00, 0x00, 0x00}}),
       IoErrorKind::InvalidData, nullptr},
      {"codes short", with({{0x84, 0x01, 0x01}, flags, {0x8A, 0x69, 0x87, 0x84, 0x0A, 0x81, 0x8A, 0x5F, 0x87},
                            {0x11, 0x00, 0x00, 0x00}}),
       IoErrorKind::InvalidData, nullptr},
      {"no range", with({{0x80, 0x01}, flags, {0x80, 0x80, 0x80, 0x01, 0x80}, {0x0D, 0x00, 0x00, 0x00}}),
       IoErrorKind::InvalidData, nullptr},
      {"ranges touch",
       with({{0x80, 0x01}, flags, {0x80, 0x80, 0x80, 0x01, 0x82, 0x80, 0x80, 0x81, 0x80}, {0x11, 0x00, 0x00, 0x00}}),
       IoErrorKind::InvalidData, nullptr},
      {"range overflows u128",
       with({{0x80, 0x01}, flags,
             {0x80, 0x80, 0x80, 0x01, 0x81, 0x85, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F,
              0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x83},
             {0x21, 0x00, 0x00, 0x00}}),
       IoErrorKind::InvalidData, nullptr},
      {"min outside the ranges", with({{0x80, 0x01}, flags, {0x85, 0x80, 0x80, 0x01, 0x81, 0x80, 0x80}, {0x0F, 0x00, 0x00, 0x00}}),
       IoErrorKind::InvalidData, nullptr},
  };
  for (const auto& d : damages) {
    const auto opened = open_exact(d.bytes);
    // error() needs a failed result, so a payload that opens has to end the test here.
    ASSERT_FALSE(opened.has_value()) << d.name;
    EXPECT_EQ(opened.error().kind(), d.kind) << d.name << ": " << opened.error().message();
    if (d.message != nullptr) {
      EXPECT_EQ(opened.error().message(), d.message) << d.name;
    }
  }
}

TEST(CompactSpaceCorruption, CutAndFlippedPayloadsStayInside) {
  std::mt19937_64 rng(7);
  std::vector<u128> values;
  for (int i = 0; i < 300; ++i) values.push_back((u128{rng() % 4} << 100) + rng() % 100);
  values.push_back(U128_MAX);
  for (const Bytes& bytes : {payload_of(values), payload_of({10, 10, 1000, 1001, 1001}), payload_of({})}) {
    // A damaged payload can still describe a well-formed column with other values, so opening is
    // no failure; what counts is that the reads stay inside the bytes. Their results add up in
    // sink, which is recorded so that the reads are not dropped as unused.
    const auto query = [](const ColumnValues<Ipv6Addr>& column) {
      std::uint64_t sink = 0;
      // A flipped row count can claim billions of rows, far too many to read for each flip.
      const std::uint32_t n = std::min<std::uint32_t>(column.num_vals(), 2000);
      for (std::uint32_t r = 0; r < n; ++r) sink += column.get_val(r).octets[15];
      // Reads one row past the end on purpose: this must stay inside the payload too.
      sink += column.get_val(column.num_vals()).octets[0];
      std::vector<std::uint32_t> rows;
      Ipv6Addr low;
      Ipv6Addr high;
      high.octets.fill(0xFF);
      column.get_row_ids_for_value_range({low, high}, {0, n + 100}, rows);
      sink += rows.size();
      ::testing::Test::RecordProperty("sink", std::to_string(sink & 1));
    };
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      const auto opened = open_exact(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len)));
      if (opened) query(**opened);
    }
    for (std::size_t pos = 0; pos < bytes.size(); ++pos) {
      for (const std::uint8_t mask : {0x01, 0x80, 0xFF}) {
        Bytes flipped = bytes;
        flipped[pos] ^= mask;
        const auto opened = open_exact(flipped);
        if (opened) query(**opened);
      }
    }
  }
}

}  // namespace
}  // namespace tessary::columnar
