/*
 * Exercises the byte form of SparseIndex: to_bytes followed by from_bytes must give back equal
 * vectors, posting lists in their order and search results. Hand-written blobs go field by field
 * through codec::Encoder in the order the reader expects: the posting lists, then the vectors,
 * then a closing u64 count. They pin which inputs are refused, with which message, and which
 * oddities are accepted. The last test cuts and flips bits in a real blob, and runs reads that
 * still succeed through the index's operations.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "src/common/codec.h"
#include "src/vector/sparse/sparse_index.h"
#include "tests/cpp/sparse/sparse_test_util.h"

namespace quorvex::sparse {
namespace {

using testing::make_vector;
using testing::random_vector;

constexpr std::uint32_t DIMS = 40;

// Builds an index with slots 0, 3, 6 and so on, then edits it so that the blob also reflects a
// removal and a move. With 0 or 1 records, slots 3 and 6 do not exist, so both edits also run on
// absent slots. The same arguments give the same index, because the generator is seeded here.
SparseIndex sample_index(std::uint32_t records, std::uint32_t seed) {
  std::mt19937 rng(seed);
  SparseIndex index;
  for (std::uint32_t slot = 0; slot < records; ++slot) {
    index.insert(slot * 3, random_vector(rng, DIMS, 5, false));
  }
  index.remove(3);
  index.remap_slot(6, 1000);
  return index;
}

// Compares through the public accessors, up to DIMS dimensions and `slots` slots. The bounds must
// cover what the index holds: the move to slot 1000 is why the caller passes 1100. Both pointers
// must agree on being null before either is dereferenced. Elements are compared as sequences, so a
// changed posting order fails as well.
void expect_same_index(const SparseIndex& a, const SparseIndex& b, std::uint32_t slots) {
  EXPECT_EQ(a.len(), b.len());
  EXPECT_EQ(a.dimension_count(), b.dimension_count());
  for (std::uint32_t d = 0; d < DIMS; ++d) {
    const PostingList* x = a.posting_list(d);
    const PostingList* y = b.posting_list(d);
    ASSERT_EQ(x == nullptr, y == nullptr) << "dimension " << d;
    if (x != nullptr) {
      EXPECT_EQ(x->elements, y->elements) << "dimension " << d;
    }
  }
  for (std::uint32_t s = 0; s < slots; ++s) {
    const SparseVector* x = a.vector(s);
    const SparseVector* y = b.vector(s);
    ASSERT_EQ(x == nullptr, y == nullptr) << "slot " << s;
    if (x != nullptr) {
      EXPECT_EQ(*x, *y) << "slot " << s;
    }
  }
}

TEST(SparseIndexFormatTest, RoundTripKeepsVectorsAndPostingOrder) {
  for (const std::uint32_t records : {0u, 1u, 60u}) {
    SCOPED_TRACE(records);
    const SparseIndex index = sample_index(records, records + 1);
    const auto bytes = index.to_bytes();
    ASSERT_TRUE(bytes.has_value());
    const auto read = SparseIndex::from_bytes(*bytes);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    expect_same_index(index, *read, 1100);
    // The dimensions lie below DIMS, so records can match, and k = 1000 exceeds the 60 records, so
    // no hit is cut off before the comparison.
    const SparseVector query = make_vector({{1, 1.0f}, {5, -0.5f}, {17, 2.0f}});
    EXPECT_EQ(read->search(query, 1000), index.search(query, 1000));
  }
  // An empty index is two zero lengths and a zero count, one byte each.
  EXPECT_EQ(*SparseIndex().to_bytes(), (std::vector<std::uint8_t>{0, 0, 0}));
}

// Blobs written field by field, for the cases a real index never produces.
using BlobWriter = std::function<void(codec::Encoder&)>;

// Appends one vector record: slot, then the indices and the values, each with its own length.
// Nothing ties the two lengths together here, which lets a case write three indices and two
// values.
void write_vector(codec::Encoder& out, std::uint32_t slot, const std::vector<std::uint32_t>& indices,
                  const std::vector<float>& values) {
  out.put_u32(slot);
  out.put_len(indices.size());
  for (const std::uint32_t index : indices) out.put_u32(index);
  out.put_len(values.size());
  for (const float value : values) out.put_f32(value);
}

// Doubles as the marker in HandBlobCase::error and as the prefix that the decoder's messages must
// start with.
constexpr const char* MALFORMED = "SparseIndex deserialize: ";

struct HandBlobCase {
  std::string name;
  BlobWriter write;
  // Empty when the blob must read; MALFORMED for any decoder fault;
  // otherwise the exact message.
  std::string error;
};

// Each case writes a whole blob. The vector cases start with zero posting lists, so the vector
// section is what decides the outcome, and each uses its own slot number to show that the message
// names the right one.
TEST(SparseIndexFormatTest, HandWrittenBlobs) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<HandBlobCase> cases = {
      {"three indices and two values",
       [](codec::Encoder& out) {
         out.put_len(0);
         out.put_len(1);
         write_vector(out, 12, {1, 2, 3}, {1.0f, 2.0f});
         out.put_u64(1);
       },
       "Corrupted SparseIndex: vector at slot 12 has mismatched lengths"},
      {"repeated index",
       [](codec::Encoder& out) {
         out.put_len(0);
         out.put_len(1);
         // The highest 32-bit slot must print as unsigned. Equal neighbours count as unsorted, so
         // indices have to rise strictly.
         write_vector(out, 4294967295u, {5, 5}, {1.0f, 2.0f});
         out.put_u64(1);
       },
       "Corrupted SparseIndex: vector at slot 4294967295 has unsorted indices"},
      {"descending indices",
       [](codec::Encoder& out) {
         out.put_len(0);
         out.put_len(1);
         write_vector(out, 0, {9, 2}, {1.0f, 2.0f});
         out.put_u64(1);
       },
       "Corrupted SparseIndex: vector at slot 0 has unsorted indices"},
      {"NaN weight",
       [nan](codec::Encoder& out) {
         out.put_len(0);
         out.put_len(1);
         write_vector(out, 7, {1, 2}, {1.0f, nan});
         out.put_u64(1);
       },
       "Corrupted SparseIndex: vector at slot 7 has non-finite weight"},
      {"infinite weight",
       [inf](codec::Encoder& out) {
         out.put_len(0);
         out.put_len(1);
         // The sign does not matter: negative infinity is refused with the same message as a NaN.
         write_vector(out, 8, {1}, {-inf});
         out.put_u64(1);
       },
       "Corrupted SparseIndex: vector at slot 8 has non-finite weight"},
      {"stored count disagrees with the vectors",
       [](codec::Encoder& out) {
         out.put_len(0);
         out.put_len(1);
         write_vector(out, 3, {1}, {1.0f});
         // The blob says 99 but holds one vector, and still has to read.
         out.put_u64(99);
       },
       ""},
      {"trailing bytes ignored",
       [](codec::Encoder& out) {
         out.put_len(0);
         out.put_len(0);
         out.put_u64(0);
         out.put_u32(123456);
       },
       ""},
      {"count far beyond the input",
       [](codec::Encoder& out) {
         // Claims 2^40 posting lists in a blob of a few bytes, which must end in an ordinary
         // decoder error.
         out.put_u64(std::uint64_t{1} << 40);
         out.put_len(0);
       },
       MALFORMED},
      {"element count beyond the input",
       [](codec::Encoder& out) {
         out.put_len(1);
         out.put_u32(1);
         // Claims 1000 elements while only one follows.
         out.put_len(1000);
         out.put_u32(1);
         out.put_f32(1.0f);
       },
       MALFORMED},
      {"dimension varint too long",
       [](codec::Encoder& out) {
         out.put_len(1);
         // Six bytes in all. At seven payload bits per byte a 32-bit varint needs at most five, so
         // a fifth byte that still asks for another is already a fault.
         for (int i = 0; i < 5; ++i) out.put_u8(0xFF);
         out.put_u8(0x01);
       },
       MALFORMED},
      {"stored count missing",
       [](codec::Encoder& out) {
         // Both sections are present and empty, yet the closing count is still required.
         out.put_len(0);
         out.put_len(0);
       },
       MALFORMED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    codec::Encoder out;
    c.write(out);
    const auto bytes = std::move(out).finish();
    ASSERT_TRUE(bytes.has_value());
    const auto read = SparseIndex::from_bytes(*bytes);
    // The empty string has to be tested first, then the marker; what remains is compared as a full
    // message.
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
    } else if (c.error == MALFORMED) {
      ASSERT_FALSE(read.has_value());
      // rfind with position 0 can match only at the start, so this is a starts-with test.
      EXPECT_EQ(read.error().message().rfind(MALFORMED, 0), 0u) << read.error().message();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

// Writes dimension 1 twice and slot 3 twice, with a stored count of 7. Later entries replace
// earlier ones, leaving one posting list and the vectors at slots 3 and 4, so len() is 2 whatever
// the blob claimed.
TEST(SparseIndexFormatTest, StoredCountIsCorrectedAndRepeatedKeysReplace) {
  codec::Encoder out;
  out.put_len(2);
  out.put_u32(1);
  out.put_len(1);
  out.put_u32(3);
  out.put_f32(9.0f);
  out.put_u32(1);  // the same dimension again: this list wins
  out.put_len(2);
  out.put_u32(3);
  out.put_f32(1.0f);
  out.put_u32(4);
  out.put_f32(2.0f);
  out.put_len(3);
  write_vector(out, 3, {1}, {9.0f});
  write_vector(out, 4, {1}, {2.0f});
  write_vector(out, 3, {1}, {1.0f});
  out.put_u64(7);
  const auto bytes = std::move(out).finish();
  ASSERT_TRUE(bytes.has_value());
  const auto read = SparseIndex::from_bytes(*bytes);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->len(), 2u);
  EXPECT_EQ(read->posting_list(1)->elements, (std::vector<PostingElement>{{3, 1.0f}, {4, 2.0f}}));
  EXPECT_EQ(*read->vector(3), make_vector({{1, 1.0f}}));
  // The corrected count is what a new blob carries.
  const auto again = read->to_bytes();
  ASSERT_TRUE(again.has_value());
  // The count is the last field, and 2 fits in a single byte, so the final byte is the count
  // itself.
  EXPECT_EQ(again->back(), 2u);
}

TEST(SparseIndexFormatTest, PostingsNamingSlotsWithoutVectorsAreSearchedAsStored) {
  // The posting lists are not checked against the vectors: a search walks
  // them as stored, near slots and the highest one alike.
  codec::Encoder out;
  out.put_len(1);
  out.put_u32(1);
  out.put_len(3);
  out.put_u32(3);
  out.put_f32(1.0f);
  out.put_u32(40);
  out.put_f32(2.0f);
  out.put_u32(4294967295u);
  out.put_f32(3.0f);
  out.put_len(1);
  write_vector(out, 3, {1}, {1.0f});
  out.put_u64(1);
  const auto bytes = std::move(out).finish();
  ASSERT_TRUE(bytes.has_value());
  const auto read = SparseIndex::from_bytes(*bytes);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->search(make_vector({{1, 1.0f}}), 5),
            (std::vector<SlotScore>{{4294967295u, 3.0f}, {40, 2.0f}, {3, 1.0f}}));
  // Query weight 2 doubles the stored weights: slot 40 gives 4 and slot 3 gives 2. The highest
  // slot would score 6 but is not in the bitmap.
  EXPECT_EQ(read->search_filtered(make_vector({{1, 2.0f}}), 5, RoaringBitmap{3, 40}),
            (std::vector<SlotScore>{{40, 4.0f}, {3, 2.0f}}));
}

// A flipped bit may break the decoding or leave a well-formed blob with an inconsistent vector, so
// either kind of message is accepted.
bool has_known_prefix(const std::string& message) {
  return message.rfind(MALFORMED, 0) == 0 ||
         message.rfind("Corrupted SparseIndex: vector at slot ", 0) == 0;
}

// A damaged blob that still reads must give an index that every operation
// can work on.
void exercise(SparseIndex& index) {
  // Goes well past DIMS, because a flipped bit can turn a stored dimension into a larger one.
  for (std::uint32_t d = 0; d < 300; d += 7) {
    (void)index.search(make_vector({{d, 1.0f}, {d + 1, -1.0f}, {d + 3, 0.5f}}), 5);
    (void)index.search_filtered(make_vector({{d, 1.0f}}), 5, RoaringBitmap{0, 3, 9, 12});
  }
  (void)index.to_bytes();
  for (std::uint32_t s = 0; s < 200; s += 3) index.remap_slot(s, s + 5000);
  // Takes only even slots, so one moved from an odd slot survives, such as 3 to 5003, which the
  // compact call below keeps if it is there.
  for (std::uint32_t s = 0; s < 6000; s += 2) index.remove(s);
  index.insert(1, make_vector({{1, 1.0f}}));
  index.compact({{1, 0}, {5003, 1}});
  (void)index.search(make_vector({{1, 1.0f}}), 3);
}

TEST(SparseIndexFormatTest, TruncatedAndBitFlippedBlobsNeverCrash) {
  const auto bytes = sample_index(12, 3).to_bytes();
  ASSERT_TRUE(bytes.has_value());
  const std::vector<std::uint8_t>& blob = *bytes;

  // Stops short of the full length, so each input lacks at least its last byte. The count closes
  // the blob, hence even the longest prefix is incomplete and must be refused as a decoder fault.
  for (std::size_t length = 0; length < blob.size(); ++length) {
    SCOPED_TRACE(length);
    const auto read = SparseIndex::from_bytes(std::span(blob).first(length));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message().rfind(MALFORMED, 0), 0u) << read.error().message();
  }

  std::size_t refused = 0;
  for (std::size_t at = 0; at < blob.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      SCOPED_TRACE(::testing::Message() << "byte " << at << " bit " << bit);
      // A fresh copy per flip keeps the damage to exactly one bit.
      std::vector<std::uint8_t> damaged = blob;
      damaged[at] ^= static_cast<std::uint8_t>(1u << bit);
      auto read = SparseIndex::from_bytes(damaged);
      if (!read.has_value()) {
        ++refused;
        EXPECT_TRUE(has_known_prefix(read.error().message())) << read.error().message();
        continue;
      }
      exercise(*read);
    }
  }
  // Guards the loop itself: if no flip were refused, the message check above would not have run
  // once.
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace quorvex::sparse
