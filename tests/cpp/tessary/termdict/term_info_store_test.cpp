/*
 * Pins down the bytes the term info writer produces and checks that the store reads the same
 * values back. serialize_store turns a list of TermInfos into bytes, and open_store turns those
 * bytes, intact or deliberately damaged, into a store that is queried by ordinal. The layout is a
 * 16-byte head, 39 bytes of metadata per block of up to 256 terms, then bit-packed records. A
 * block's first term is kept whole in its metadata as the reference, so it can be read without
 * touching the bits, and several tests rely on that. The last test drives extract_bits directly,
 * whose 56-bit limit also surfaces through get.
 */
#include "tessary/src/termdict/term_info_store.h"

#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/common/writer.h"
#include "tests/cpp/tessary/termdict/termdict_test_util.h"

namespace tessary::termdict {
namespace {

// Also checks that the length serialize reports equals the number of bytes that reached the sink.
// The lambda hands sink errors through unchanged.
std::vector<std::uint8_t> serialize_store(const std::vector<TermInfo>& infos) {
  TermInfoStoreWriter writer;
  for (const TermInfo& t : infos) EXPECT_TRUE(writer.write_term_info(t).has_value());
  VecSink sink;
  auto n = writer.serialize(sink, [](IoError e) { return e; });
  EXPECT_TRUE(n.has_value());
  EXPECT_EQ(*n, sink.bytes().size());
  return sink.take();
}

// Takes the bytes by value, so a test can pass a copy and go on reading or altering its own
// vector.
TermInfoStore open_store(std::vector<std::uint8_t> bytes) {
  auto store = TermInfoStore::open(OwnedBytes(std::move(bytes)));
  EXPECT_TRUE(store.has_value());
  return *store;
}

// Assembles a little-endian u64, lowest byte first. Indexing is unchecked, so pos + 8 must not
// exceed the size of b.
std::uint64_t u64_at(const std::vector<std::uint8_t>& b, std::size_t pos) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{b[pos + i]} << (8 * i);
  return v;
}

TEST(TermInfoStore, ThreeTermGolden) {
  const std::vector<TermInfo> infos = {
      {5, {0, 10}, {0, 0}},
      {2, {10, 14}, {0, 0}},
      {1, {14, 17}, {0, 0}},
  };
  const auto bytes = serialize_store(infos);
  // The head is two little-endian u64s: the metadata length in bytes (one block, 39), then the
  // term count (3).
  std::vector<std::uint8_t> expected = {39, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  // Block meta: offset 0, reference (5, 0, 10, 0, 0), widths D=2, P=5, Q=0.
  const std::vector<std::uint8_t> meta = {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                          10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 5, 0};
  ASSERT_EQ(meta.size(), TERM_INFO_BLOCK_META_LEN);
  expected.insert(expected.end(), meta.begin(), meta.end());
  // Read from the lowest bit up, these hold 10 (5 bits), 2 (2 bits), 14 (5), 1 (2) and 17 (5):
  // postings start and doc freq of the second term, the same for the third, then the closing end.
  // That is 19 bits, padded to 3 bytes. A term's end is the next record's start, which is why the
  // closing value is needed.
  expected.insert(expected.end(), {0x4A, 0x57, 0x04});
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size(), 58u);

  const TermInfoStore store = open_store(bytes);
  EXPECT_EQ(store.num_terms(), 3u);
  for (std::uint64_t i = 0; i < infos.size(); ++i) {
    auto got = store.get(i);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, infos[i]) << i;
  }
}

// 255 and 256 terms fit one block; the 257th term opens a block that holds
// only its reference, whose records are just the closing pair.
TEST(TermInfoStore, BlockBoundaries) {
  std::mt19937_64 rng(7);
  for (const std::size_t n : {1u, 2u, 255u, 256u, 257u, 512u, 513u}) {
    SCOPED_TRACE(n);
    const auto infos = testing::random_term_infos(n, rng);
    const auto bytes = serialize_store(infos);
    // Rounds up: 256 terms give 511 / 256 = 1 block, 257 give 512 / 256 = 2.
    const std::size_t blocks = (n + 255) / 256;
    EXPECT_EQ(u64_at(bytes, 0), 39 * blocks);
    EXPECT_EQ(u64_at(bytes, 8), n);
    const TermInfoStore store = open_store(bytes);
    for (std::uint64_t i = 0; i < n; ++i) {
      auto got = store.get(i);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(*got, infos[i]) << i;
    }
    const auto last_meta = TermInfoBlockMeta::deserialize(std::span(bytes).subspan(16 + 39 * (blocks - 1), 39));
    // For 513 terms there are 3 blocks and 513 - 512 = 1 term in the last. The single-term case
    // below is reached for n = 1, 257 and 513.
    const std::size_t in_last = n - 256 * (blocks - 1);
    if (in_last == 1) {
      EXPECT_EQ(last_meta.doc_freq_nbits, 0);
      // Closing pair only: the last block's bits are P + Q bits long.
      const std::size_t pair_bits = last_meta.postings_offset_nbits + last_meta.positions_offset_nbits;
      EXPECT_EQ(bytes.size() - (16 + 39 * blocks) - last_meta.offset, (pair_bits + 7) / 8);
    }
  }
}

TEST(TermInfoStore, WidthsAbove56CountAs64AndAreRefusedOnRead) {
  // The closing end 2^57 lies that far from the reference start 0 and so needs 58 bits, which the
  // writer widens to 64.
  const std::uint64_t big = std::uint64_t{1} << 57;
  const std::vector<TermInfo> infos = {{1, {0, 1}, {0, 0}}, {1, {1, big}, {0, 0}}};
  const auto bytes = serialize_store(infos);
  const auto meta = TermInfoBlockMeta::deserialize(std::span(bytes).subspan(16, 39));
  EXPECT_EQ(meta.postings_offset_nbits, 64);
  const TermInfoStore store = open_store(bytes);
  // The first term comes from the block metadata, so the oversized width does not affect it; the
  // second needs the packed bits and fails.
  ASSERT_TRUE(store.get(0).has_value());
  auto r = store.get(1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "assertion failed: num_bits <= 56");
}

TEST(TermInfoStore, WriterRefusals) {
  struct Case {
    const char* name;
    std::vector<TermInfo> infos;
    IoErrorKind kind;
    const char* message;
  };
  // One more than the largest u32. The limit applies to the byte lengths of the reference term,
  // which the metadata stores in 4 bytes each.
  const std::uint64_t over_u32 = std::uint64_t{1} << 32;
  const std::vector<Case> cases = {
      {"gap in postings", {{1, {0, 4}, {0, 0}}, {1, {5, 6}, {0, 0}}}, IoErrorKind::InvalidInput,
       "term info ranges must start where the previous term's ranges end"},
      {"gap in positions", {{1, {0, 4}, {0, 3}}, {1, {4, 6}, {2, 5}}}, IoErrorKind::InvalidInput,
       "term info ranges must start where the previous term's ranges end"},
      {"start after end", {{1, {4, 2}, {0, 0}}}, IoErrorKind::InvalidInput,
       "term info ranges must start where the previous term's ranges end"},
      {"reference postings beyond u32", {{1, {0, over_u32}, {0, 0}}}, IoErrorKind::Other,
       "assertion failed: num_bytes <= u32::MAX as usize"},
      {"reference positions beyond u32", {{1, {0, 1}, {0, over_u32}}}, IoErrorKind::Other,
       "assertion failed: num_bytes <= u32::MAX as usize"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TermInfoStoreWriter writer;
    // A refusal may come from write_term_info or only later from serialize. The first one is kept,
    // and serialize runs only if every write succeeded.
    std::optional<IoError> error;
    for (const TermInfo& t : c.infos) {
      auto r = writer.write_term_info(t);
      if (!r) {
        error = r.error();
        break;
      }
    }
    if (!error) {
      VecSink sink;
      auto r = writer.serialize(sink, [](IoError e) { return e; });
      if (!r) error = r.error();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), c.kind);
    EXPECT_EQ(error->message(), c.message);
  }
}

TEST(TermInfoStore, MalformedStores) {
  const auto good = serialize_store({{5, {0, 10}, {0, 0}}, {2, {10, 14}, {0, 0}}, {1, {14, 17}, {0, 0}}});

  // Too short for the head, or a metadata length beyond the store.
  for (std::size_t len = 0; len < 16; ++len) {
    EXPECT_FALSE(TermInfoStore::open(OwnedBytes(std::vector<std::uint8_t>(good.begin(), good.begin() + len))));
  }
  auto long_meta = good;
  long_meta[0] = 43;  // 43 > 39 + 3
  auto r = TermInfoStore::open(OwnedBytes(long_meta));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);

  // More terms than block metadata: the missing block is reported.
  auto more_terms = good;
  // Byte 9 is the second byte of the term count, so the count becomes 259 while the metadata still
  // describes one block. Opening succeeds; the gap shows only when ordinal 256 asks for the second
  // block.
  more_terms[9] = 1;  // 256 + 3 terms
  const TermInfoStore store = open_store(more_terms);
  EXPECT_TRUE(store.get(2).has_value());
  auto missing = store.get(256);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Failed to deserialize terminfoblockmeta");

  // Ordinals at or beyond the count.
  const TermInfoStore three = open_store(good);
  auto beyond = three.get(3);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().kind(), IoErrorKind::InvalidData);
  EXPECT_FALSE(three.get(~std::uint64_t{0}).has_value());

  // A block offset beyond the bits, and bits cut short.
  auto far_offset = good;
  // Byte 16 is the low byte of the first block's bit offset. Only 3 bytes of bits exist, so 9
  // points past them, yet ordinal 0 still reads from the reference.
  far_offset[16] = 9;
  EXPECT_FALSE(open_store(far_offset).get(1).has_value());
  EXPECT_TRUE(open_store(far_offset).get(0).has_value());
  auto cut = good;
  // Leaves 16 of the 19 bits. Ordinal 1 needs bits 0 to 11 and still reads; ordinal 2 needs bits 7
  // to 18 and fails.
  cut.pop_back();
  EXPECT_TRUE(open_store(cut).get(1).has_value());
  EXPECT_FALSE(open_store(cut).get(2).has_value());
}

TEST(ExtractBits, PositionsWidthsAndEnds) {
  const std::vector<std::uint8_t> data = {0xFF, 0x00, 0xAA, 0x55, 0x01, 0x80, 0x7F, 0x10, 0xC3};
  struct Case {
    std::uint64_t pos;
    std::uint8_t width;
    std::uint64_t expected;
  };
  // Bits count from the lowest bit of byte 0. At position 4, width 8 takes the high half of 0xFF
  // as the low digit and the low half of 0x00 above it, giving 0x0F. Width 0 is valid even at
  // position 72, the very end.
  const Case cases[] = {
      {0, 0, 0},   {0, 8, 0xFF},         {4, 8, 0x0F},          {8, 16, 0xAA00},
      {16, 8, 0xAA}, {7, 2, 0x1},        {0, 56, 0x7F800155AA00FFull},
      {64, 8, 0xC3}, {71, 1, 1},          {65, 7, 0x61},         {72, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pos << "/" << int{c.width});
    auto r = extract_bits(data, c.pos, c.width);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expected);
  }
  EXPECT_FALSE(extract_bits(data, 72, 1).has_value());
  // Bits 65 to 72 are wanted but the last one is 71, so a read that starts inside the data still
  // fails.
  EXPECT_FALSE(extract_bits(data, 65, 8).has_value());
  // Adding 3 to the largest u64 wraps round to 2, so a bounds check on the plain sum would accept
  // this position.
  EXPECT_FALSE(extract_bits(data, ~std::uint64_t{0}, 3).has_value());
  auto wide = extract_bits(data, 0, 57);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message(), "assertion failed: num_bits <= 56");
}

}  // namespace
}  // namespace tessary::termdict
