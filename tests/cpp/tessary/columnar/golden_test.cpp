// Payload bytes pinned against the worked examples of
// docs/format/tessary_column_values.md.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "tessary/columnar/bitpacked.h"
#include "tessary/columnar/blockwise_linear.h"
#include "tessary/columnar/column_stats.h"
#include "tessary/columnar/linear.h"
#include "tests/cpp/tessary/columnar/test_util.h"

namespace tessary::columnar {
namespace {

using ::testing::ElementsAreArray;
using testing::Bytes;
using testing::open_values;
using testing::serialize_values;

// A list with one codec forces that codec whatever the estimates say.
constexpr CodecType ONLY_BITPACKED[] = {CodecType::Bitpacked};
constexpr CodecType ONLY_BLOCKWISE[] = {CodecType::BlockwiseLinear};

// The estimates of every codec for `values`, as the writer computes them.
struct Estimates {
  // Sizes in bytes without the leading codec byte; nullopt means the codec does not offer itself
  // for these values.
  std::optional<std::uint64_t> bitpacked, linear, blockwise;
};

// Every collector sees all values in their original order, as a line fit depends on positions. The
// estimators are finalized before they are asked, and the stats are taken only after the last
// value because each estimate builds on them.
Estimates estimate_all(const std::vector<std::uint64_t>& values) {
  StatsCollector collector;
  BitpackedCodecEstimator bitpacked;
  LinearCodecEstimator linear;
  BlockwiseLinearEstimator blockwise;
  for (std::uint64_t v : values) {
    collector.collect(v);
    bitpacked.collect(v);
    linear.collect(v);
    blockwise.collect(v);
  }
  bitpacked.finalize();
  linear.finalize();
  blockwise.finalize();
  const ColumnStats stats = collector.stats();
  return {bitpacked.estimate(stats), linear.estimate(stats), blockwise.estimate(stats)};
}

std::vector<std::uint64_t> iota_u64(std::uint64_t n, std::uint64_t step = 1) {
  std::vector<std::uint64_t> values(n);
  for (std::uint64_t i = 0; i < n; ++i) values[i] = i * step;
  return values;
}

// Each payload is compared byte for byte and then read back, so a change made to writer and reader
// alike, which a round trip would miss, still fails.
TEST(ColumnValuesGolden, PayloadsOfTheWorkedExamples) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> values;
    Bytes payload;
  } cases[] = {
      {"10 20 30", {10, 20, 30}, {0x00, 0x8A, 0x8A, 0x82, 0x83, 0x24}},
      {"no values", {}, {0x00, 0x80, 0x81, 0x80, 0x80}},
      {"5 5 5", {5, 5, 5}, {0x00, 0x85, 0x81, 0x80, 0x83}},
      {"3 1 2", {3, 1, 2}, {0x00, 0x81, 0x81, 0x82, 0x83, 0x12}},
      {"0 to 999",
       iota_u64(1000),
       {0x02, 0x80, 0x81, 0x67, 0x87, 0x68, 0x87,                 // stats
        0x00, 0x00, 0x00, 0x00, 0x90, 0x80, 0x00,                 // block 0
        0x00, 0x00, 0x00, 0x00, 0x90, 0x00, 0x84, 0x00,           // block 1
        0x0F, 0x00, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = serialize_values(c.values, U64_CODECS);
    EXPECT_THAT(bytes, ElementsAreArray(c.payload));
    const auto column = open_values<std::uint64_t>(bytes);
    ASSERT_NE(column, nullptr);
    ASSERT_EQ(column->num_vals(), c.values.size());
    for (std::uint32_t r = 0; r < c.values.size(); ++r) EXPECT_EQ(column->get_val(r), c.values[r]);
  }
}

// For 0 to 999, bit packing takes 1000 values of 10 bits, 1250 bytes, plus 6 bytes of stats, which
// makes 1256. Its blockwise estimate of 25 is one less than the 26-byte payload pinned above, the
// difference being the codec byte.
TEST(ColumnValuesGolden, EstimatesOfTheWorkedExamples) {
  const struct {
    const char* name;
    std::vector<std::uint64_t> values;
    Estimates expected;
  } cases[] = {
      {"10 20 30", {10, 20, 30}, {5, std::nullopt, 15}},
      {"no values", {}, {4, std::nullopt, 8}},
      {"3 1 2", {3, 1, 2}, {5, std::nullopt, 21}},
      {"0 to 999", iota_u64(1000), {1256, 13, 25}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Estimates got = estimate_all(c.values);
    EXPECT_EQ(got.bitpacked, c.expected.bitpacked);
    EXPECT_EQ(got.linear, c.expected.linear);
    EXPECT_EQ(got.blockwise, c.expected.blockwise);
  }
}

// Bit packing would win here with 5 bytes against 15, so the one-codec list is needed to see the
// blockwise form. Its 16 bytes are the estimate of 15 and the codec byte.
TEST(ColumnValuesGolden, BlockwiseFormOfTenTwentyThirty) {
  const Bytes bytes = serialize_values<std::uint64_t>({10, 20, 30}, ONLY_BLOCKWISE);
  EXPECT_THAT(bytes, ElementsAreArray(Bytes{0x02, 0x8A, 0x8A, 0x82, 0x83, 0x00, 0x00, 0x00, 0x00, 0x90, 0x80,
                                            0x00, 0x07, 0x00, 0x00, 0x00}));
  const auto column = open_values<std::uint64_t>(bytes);
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(column->get_val(0), 10u);
  EXPECT_EQ(column->get_val(2), 30u);
  EXPECT_EQ(column->max_value(), 30u);
}

TEST(ColumnValuesGolden, U32Lists) {
  // 0, 2, ..., 1200: the line through the first 512 values fits them all.
  std::vector<std::uint32_t> offsets;
  for (std::uint32_t v = 0; v <= 1200; v += 2) offsets.push_back(v);
  const Bytes linear = serialize_values(offsets, U32_CODECS);
  EXPECT_THAT(linear, ElementsAreArray(Bytes{0x01, 0x80, 0x82, 0x58, 0x84, 0x59, 0x84, 0x00, 0x00, 0x00, 0x00,
                                             0xA0, 0x80, 0x00}));
  // The estimators collect 64-bit values, so the offsets are widened first.
  std::vector<std::uint64_t> wide(offsets.begin(), offsets.end());
  const Estimates estimates = estimate_all(wide);
  EXPECT_EQ(estimates.linear, 13u);
  // The 601 values divided by their step of 2 reach 600 and need 10 bits each: 6010 bits round up
  // to 752 bytes, and 6 bytes of stats make 758.
  EXPECT_EQ(estimates.bitpacked, 758u);
  const auto column = open_values<std::uint32_t>(linear);
  ASSERT_NE(column, nullptr);
  for (std::uint32_t r = 0; r < offsets.size(); ++r) ASSERT_EQ(column->get_val(r), offsets[r]);

  // Below 512 values the line codec gives no estimate: the same bytes as u64.
  EXPECT_EQ(serialize_values<std::uint32_t>({10, 20, 30}, U32_CODECS),
            serialize_values<std::uint64_t>({10, 20, 30}, U64_CODECS));
}

// The values lie exactly on a line, so only their number decides: 511 of them are still bit packed
// with code 0, and one more switches to the line codec with code 1.
TEST(ColumnValuesGolden, LinearNeedsFiveHundredTwelveValues) {
  for (const std::uint32_t n : {511u, 512u}) {
    std::vector<std::uint32_t> values(n);
    for (std::uint32_t i = 0; i < n; ++i) values[i] = 1000 + 3 * i;
    EXPECT_EQ(serialize_values(values, U32_CODECS)[0], n == 511 ? 0 : 1) << n;
  }
}

TEST(ColumnValuesGolden, StatsBytes) {
  StatsCollector collector;
  for (std::uint64_t v : {10u, 20u, 30u}) collector.collect(v);
  const ColumnStats stats = collector.stats();
  EXPECT_EQ(stats, (ColumnStats{10, 10, 30, 3}));
  VecSink sink;
  ASSERT_TRUE(stats.serialize(sink).has_value());
  EXPECT_THAT(sink.bytes(), ElementsAreArray(Bytes{0x8A, 0x8A, 0x82, 0x83}));
  EXPECT_EQ(stats.num_bytes(), 4u);
  std::span<const std::uint8_t> reader(sink.bytes());
  const auto read = ColumnStats::deserialize(reader);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, stats);
  // Deserializing moves the span past the bytes it has read, so an empty span shows that exactly
  // the written bytes were consumed.
  EXPECT_TRUE(reader.empty());
}

TEST(ColumnValuesGolden, EqualEstimatesKeepTheFirstCodec) {
  // Five equal values: Bitpacked needs the 4 stats bytes, BlockwiseLinear
  // 4 + 3 + 4 = 11; listed first, an equal or larger estimate never wins,
  // so a list holding Bitpacked twice still writes code 0.
  constexpr CodecType TWICE[] = {CodecType::Bitpacked, CodecType::Bitpacked};
  EXPECT_EQ(serialize_values<std::uint64_t>({5, 5, 5, 5, 5}, TWICE)[0], 0);
  // Equal values need no bits of their own: the codec byte and the 4 bytes of stats are the whole
  // output, however many rows there are.
  EXPECT_EQ(serialize_values<std::uint64_t>({5, 5, 5, 5, 5}, ONLY_BITPACKED).size(), 5u);
}

}  // namespace
}  // namespace tessary::columnar
