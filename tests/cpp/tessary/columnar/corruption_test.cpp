// Damaged payloads: each named damage gives its error, and sweeps of cut and
// flipped payloads give errors or columns whose reads stay inside the
// payload (run under ASan: the bytes are copied into allocations of exactly
// their size so that any read past them is caught).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/cpp/tessary/columnar/test_util.h"

namespace tessary::columnar {
namespace {

using testing::Bytes;

// An empty vector's data() may be null, so it is kept away from memcpy. The allocation of at least
// one byte gives an empty payload a real pointer, while its span still has length 0.
OwnedBytes exact_bytes(const Bytes& bytes) {
  std::shared_ptr<std::uint8_t[]> copy(new std::uint8_t[std::max<std::size_t>(bytes.size(), 1)]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  return OwnedBytes::from_owner(copy, std::span<const std::uint8_t>(copy.get(), bytes.size()));
}

// In the calls below, {57} is a single byte of that value, while Bytes(30, 0) is thirty zero
// bytes; the two forms are not interchangeable.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One broken payload and the error it must give; kind is compared for each entry.
struct Damage {
  const char* name;
  Bytes bytes;
  IoErrorKind kind;
  const char* message;  // nullptr: the wording is free
};

TEST(ColumnValuesCorruption, DamageIsAnErrorNotAColumn) {
  // The shared prefixes carry an entry up to the point of its damage, so that loading gets that
  // far before it fails.
  const Bytes stats_10_20_30 = {0x8A, 0x8A, 0x82, 0x83};
  const Bytes line_2_32 = {0x00, 0x00, 0x00, 0x00, 0x90, 0x80};  // slope 2^32, intercept 0
  const Bytes stats_0_999 = {0x80, 0x81, 0x67, 0x87, 0x68, 0x87};
  // A column with stats_0_999 needs both block records; block0 alone is the "block record missing"
  // case.
  const Bytes block0 = {0x00, 0x00, 0x00, 0x00, 0x90, 0x80, 0x00};
  const Bytes block1 = {0x00, 0x00, 0x00, 0x00, 0x90, 0x00, 0x84, 0x00};
  const Damage damages[] = {
      {"no bytes", {}, IoErrorKind::InvalidData, "Failed to read codec type"},
      {"code 3", {0x03, 0x80, 0x81, 0x80, 0x80}, IoErrorKind::InvalidData, "Failed to read codec type"},
      {"code 255", {0xFF}, IoErrorKind::InvalidData, "Failed to read codec type"},
      {"gcd 0", {0x00, 0x8A, 0x80, 0x82, 0x83, 0x24}, IoErrorKind::InvalidData, "GCD of 0 is forbidden"},
      {"stats cut", {0x00, 0x8A, 0x8A}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"bitpacked data missing", concat({{0x00}, stats_10_20_30}), IoErrorKind::InvalidData, nullptr},
      {"bitpacked data short", {0x00, 0x80, 0x81, 0x7F, 0x81, 0x84, 0x01, 0x02, 0x03}, IoErrorKind::InvalidData, nullptr},
      {"linear line cut", concat({{0x01}, stats_10_20_30, {0x00, 0x00}}), IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"linear width missing", concat({{0x01}, stats_10_20_30, line_2_32}), IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {"linear width 57", concat({{0x01}, stats_10_20_30, line_2_32, {57}, Bytes(30, 0)}), IoErrorKind::InvalidData, nullptr},
      {"linear width 63", concat({{0x01}, stats_10_20_30, line_2_32, {63}, Bytes(30, 0)}), IoErrorKind::InvalidData, nullptr},
      {"linear width 65", concat({{0x01}, stats_10_20_30, line_2_32, {65}, Bytes(30, 0)}), IoErrorKind::InvalidData, nullptr},
      {"linear data short", concat({{0x01}, stats_10_20_30, line_2_32, {8}, {1, 2}}), IoErrorKind::InvalidData, nullptr},
      {"blockwise without length", concat({{0x02}, stats_10_20_30, {0x07, 0x00, 0x00}}), IoErrorKind::UnexpectedEof,
       nullptr},
      {"blockwise length beyond the payload", concat({{0x02}, stats_10_20_30, block0, {0x08, 0x00, 0x00, 0x00}}),
       IoErrorKind::InvalidData, nullptr},
      {"blockwise length of 4 GiB", concat({{0x02}, stats_10_20_30, block0, {0xFF, 0xFF, 0xFF, 0xFF}}),
       IoErrorKind::InvalidData, nullptr},
      {"blockwise width missing", concat({{0x02}, stats_10_20_30, line_2_32, {0x06, 0x00, 0x00, 0x00}}),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"blockwise width 60", concat({{0x02}, stats_10_20_30, line_2_32, {60}, {0x07, 0x00, 0x00, 0x00}}),
       IoErrorKind::InvalidData, nullptr},
      {"blockwise block record missing", concat({{0x02}, stats_0_999, block0, {0x07, 0x00, 0x00, 0x00}}),
       IoErrorKind::InvalidData, nullptr},
      {"blockwise block record cut", concat({{0x02}, stats_0_999, block0, {0x00, 0x00}, {0x09, 0x00, 0x00, 0x00}}),
       IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      {"blockwise block start beyond the data",
       concat({{0x02}, stats_0_999, {0x00, 0x00, 0x00, 0x00, 0x90, 0x80, 0x01}, block1, {0x0F, 0x00, 0x00, 0x00}}),
       IoErrorKind::InvalidData, nullptr},
      {"blockwise last block short",
       concat({{0x02}, stats_0_999, Bytes(64 + 60, 0), {0x00, 0x00, 0x00, 0x00, 0x90, 0x80, 0x01},
               {0x00, 0x00, 0x00, 0x00, 0x90, 0x00, 0x84, 0x01}, {0x0F, 0x00, 0x00, 0x00}}),
       IoErrorKind::InvalidData, nullptr},
      {"blockwise 2^32 - 1 rows", concat({{0x02}, {0x80, 0x81, 0x80, 0x7F, 0x7F, 0x7F, 0x7F, 0x8F}, block0,
                                          {0x07, 0x00, 0x00, 0x00}}),
       IoErrorKind::InvalidData, nullptr},
  };
  for (const Damage& d : damages) {
    // The caller names no codec: the loader takes it from the first byte, where 0, 1 and 2 are
    // known while 3 and 255 are refused.
    const auto opened = load_u64_based_column_values<std::uint64_t>(exact_bytes(d.bytes));
    ASSERT_FALSE(opened.has_value()) << d.name;
    EXPECT_EQ(opened.error().kind(), d.kind) << d.name << ": " << opened.error().message();
    if (d.message != nullptr) {
      EXPECT_EQ(opened.error().message(), d.message) << d.name;
    }
  }
}

TEST(ColumnValuesCorruption, BlockwiseLengthMatchesTheWrittenMetadata) {
  // The damaged forms above are cut from this valid one.
  const Bytes valid = concat({{0x02},
                              {0x80, 0x81, 0x67, 0x87, 0x68, 0x87},
                              {0x00, 0x00, 0x00, 0x00, 0x90, 0x80, 0x00},
                              {0x00, 0x00, 0x00, 0x00, 0x90, 0x00, 0x84, 0x00},
                              {0x0F, 0x00, 0x00, 0x00}});
  // If this form stopped opening, the damaged ones could fail for a reason other than their
  // damage, and the table would prove little.
  const auto opened = load_u64_based_column_values<std::uint64_t>(exact_bytes(valid));
  ASSERT_TRUE(opened.has_value());
  // Row 999 is the last of 1000 and lies in the second block, so reading it needs the metadata
  // length and the second record to be right.
  EXPECT_EQ((*opened)->get_val(999), 999u);
}

// Reads what a loaded column offers, bounded so that a flipped row count
// cannot make the sweep slow. Only memory safety is checked.
void read_everything(const ColumnValues<std::uint64_t>& column) {
  const std::uint32_t n = std::min<std::uint32_t>(column.num_vals(), 3000);
  // Results are XORed into sink, which is recorded as a test property at the end, so that the
  // reads are not dropped as unused.
  std::uint64_t sink = column.min_value() ^ column.max_value();
  for (std::uint32_t r = 0; r < n; ++r) sink ^= column.get_val(r);
  // Rows past the column are a caller error that must stay inside the bytes.
  for (const std::uint32_t r : {column.num_vals(), column.num_vals() + 511, 0xFFFFFFFFu}) sink ^= column.get_val(r);
  std::vector<std::uint32_t> rows;
  // The smallest value may exceed half the largest, as with 10 and 12, which makes this a reversed
  // range; that has to be harmless too.
  column.get_row_ids_for_value_range({column.min_value(), column.max_value() / 2}, {0, n}, rows);
  rows.clear();
  // With more than 3000 rows this covers those the loop above left out; otherwise it starts at the
  // end of the column and finds none. The end of 0xFFFFFFFF has to be clipped to the row count.
  column.get_row_ids_for_value_range({0, ~std::uint64_t{0}}, {n, 0xFFFFFFFF}, rows);
  ::testing::Test::RecordProperty("sink", std::to_string(sink & 1));
}

// Three shapes of data for each codec, except that Linear gets no wide one: eight payloads, the
// same on each run because the seed is fixed.
std::vector<std::pair<std::string, Bytes>> valid_payloads() {
  std::mt19937_64 rng(45);
  std::vector<std::pair<std::string, Bytes>> out;
  std::vector<std::uint64_t> jittered;
  // The values climb by 977 with a jitter below 300, so a line fits them closely and leaves small
  // remainders. 1100 rows also take more than one block.
  for (std::uint64_t i = 0; i < 1100; ++i) jittered.push_back(1'000'000 + 977 * i + rng() % 300);
  std::vector<std::uint64_t> wide;
  for (int i = 0; i < 40; ++i) wide.push_back(rng());
  std::vector<std::uint64_t> narrow;
  // Multiples of 50 from 0 to 400, so that the stored GCD is not just 1 and the divided values run
  // from 0 to 8.
  for (int i = 0; i < 700; ++i) narrow.push_back(50 * (rng() % 9));
  for (const CodecType codec : {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear}) {
    // A single candidate leaves the writer no choice of codec; the check on the first byte in
    // CutPayloadsAreErrors relies on this.
    const CodecType list[] = {codec};
    const std::string name = std::to_string(static_cast<int>(codec));
    out.push_back({"jittered/" + name, testing::serialize_values(jittered, list)});
    out.push_back({"narrow/" + name, testing::serialize_values(narrow, list)});
    if (codec != CodecType::Linear) out.push_back({"wide/" + name, testing::serialize_values(wide, list)});
  }
  return out;
}

TEST(ColumnValuesCorruption, CutPayloadsAreErrors) {
  for (const auto& [name, bytes] : valid_payloads()) {
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
      const auto opened = load_u64_based_column_values<std::uint64_t>(exact_bytes(cut));
      if (opened) {
        read_everything(**opened);
        // Only the blockwise codec, which reads from the end, can misread
        // a cut payload as a shorter valid one; the others never open one.
        EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(CodecType::BlockwiseLinear)) << name << " cut to " << len;
      }
    }
  }
}

// The step is 1 near both ends of a payload and 13 in the middle. A payload of 71 bytes or fewer
// has each position tried, because from position 24 on pos + 48 is already past its size.
TEST(ColumnValuesCorruption, FlippedBytesGiveErrorsOrSafeColumns) {
  for (const auto& [name, bytes] : valid_payloads()) {
    // Every byte of the headers and metadata, a sample of the packed data.
    for (std::size_t pos = 0; pos < bytes.size(); pos += (pos < 24 || pos + 48 > bytes.size()) ? 1 : 13) {
      for (const std::uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
        Bytes flipped = bytes;
        flipped[pos] ^= mask;
        const auto opened = load_u64_based_column_values<std::uint64_t>(exact_bytes(flipped));
        // Values are not compared, since a flip in the packed data can give a well-formed column
        // that holds other numbers.
        if (opened) read_everything(**opened);
      }
    }
  }
}

}  // namespace
}  // namespace tessary::columnar
