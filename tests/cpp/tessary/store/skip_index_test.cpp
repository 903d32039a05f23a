#include "tessary/src/store/skip_index.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tessary/common/writer.h"

namespace tessary::store {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Contiguous checkpoints over `num_blocks` blocks of 1 to 5 documents and
// 100 to 399 bytes.
std::vector<Checkpoint> contiguous_checkpoints(std::size_t num_blocks) {
  std::vector<Checkpoint> out;
  DocId doc = 0;
  std::uint64_t byte = 0;
  for (std::size_t i = 0; i < num_blocks; ++i) {
    const auto docs = static_cast<DocId>(1 + (i * 7) % 5);
    const std::uint64_t bytes = 100 + (i * 37) % 300;
    out.push_back(Checkpoint{doc, doc + docs, byte, byte + bytes});
    doc += docs;
    byte += bytes;
  }
  return out;
}

Bytes serialized(const std::vector<Checkpoint>& checkpoints) {
  SkipIndexBuilder builder;
  for (const Checkpoint& cp : checkpoints) builder.insert(cp);
  VecSink sink;
  EXPECT_TRUE(builder.serialize_into(sink).has_value());
  return sink.take();
}

SkipIndex open_index(const Bytes& bytes) {
  auto index = SkipIndex::open(OwnedBytes(bytes));
  EXPECT_TRUE(index.has_value()) << index.error().message();
  return std::move(*index);
}

// Equal values, or errors with equal texts.
std::string describe(const IoResult<std::optional<Checkpoint>>& result) {
  if (!result) return "error: " + result.error().message();
  if (!*result) return "none";
  const Checkpoint& cp = **result;
  return std::to_string(cp.doc_start) + ".." + std::to_string(cp.doc_end) + " @ " + std::to_string(cp.byte_start) +
         ".." + std::to_string(cp.byte_end);
}

// From one layer (up to 8 blocks) to three (65 blocks and more): every
// document finds its own block, through the decoded checkpoints and
// through the walk alike, and documents past the end find none.
TEST(SkipIndex, SeekFindsTheBlockOfEveryDocument) {
  for (const std::size_t num_blocks : {1u, 7u, 8u, 9u, 64u, 65u, 130u}) {
    const std::vector<Checkpoint> checkpoints = contiguous_checkpoints(num_blocks);
    const SkipIndex index = open_index(serialized(checkpoints));
    EXPECT_TRUE(index.seeks_decoded_checkpoints()) << num_blocks;
    EXPECT_EQ(*index.checkpoints(), checkpoints) << num_blocks;
    const DocId end = checkpoints.back().doc_end;
    std::size_t block = 0;
    for (DocId doc = 0; doc < end + 3; ++doc) {
      while (block < checkpoints.size() && checkpoints[block].doc_end <= doc) ++block;
      const auto found = index.seek(doc);
      ASSERT_TRUE(found.has_value()) << num_blocks << " " << doc;
      if (block < checkpoints.size()) {
        ASSERT_EQ(*found, std::optional<Checkpoint>(checkpoints[block])) << num_blocks << " " << doc;
      } else {
        ASSERT_FALSE(found->has_value()) << num_blocks << " " << doc;
      }
      ASSERT_EQ(describe(index.seek_in_layers(doc)), describe(*found)) << num_blocks << " " << doc;
    }
  }
  EXPECT_FALSE(SkipIndex().seek(0)->has_value());
  EXPECT_FALSE(open_index(serialized({})).seek(0)->has_value());
}

// A damaged index is searched as the walk searches it: the same
// checkpoint, none, or the same error, target by target. Every byte of a
// three-layer index is flipped in several ways and every length cut off.
TEST(SkipIndex, DamagedIndexSeeksAsTheLayerWalkDoes) {
  const std::vector<Checkpoint> checkpoints = contiguous_checkpoints(70);
  const Bytes good = serialized(checkpoints);
  const DocId end = checkpoints.back().doc_end;
  std::size_t decoded = 0;
  std::size_t walked = 0;
  auto compare = [&](const Bytes& bytes, const std::string& damage) {
    auto index = SkipIndex::open(OwnedBytes(bytes));
    if (!index) return;
    for (DocId doc = 0; doc < end + 2; ++doc) {
      ASSERT_EQ(describe(index->seek(doc)), describe(index->seek_in_layers(doc))) << damage << ", document " << doc;
    }
    ++(index->seeks_decoded_checkpoints() ? decoded : walked);
  };
  for (std::size_t i = 0; i < good.size(); ++i) {
    compare(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(i)), "cut at " + std::to_string(i));
    for (const std::uint8_t mask : {0x01, 0x02, 0x08, 0x40, 0x80, 0xFF}) {
      Bytes flipped = good;
      flipped[i] ^= mask;
      compare(flipped, "byte " + std::to_string(i) + " ^ " + std::to_string(mask));
    }
  }
  // Both ways are taken: damage the shape check cannot tell from a sound
  // index (a flipped byte count of a block) and damage it refuses.
  EXPECT_GT(decoded, 0u);
  EXPECT_GT(walked, 0u);
}

}  // namespace
}  // namespace tessary::store
