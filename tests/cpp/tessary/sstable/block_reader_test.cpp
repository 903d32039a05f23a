// Block reading: lengths, the end marker, flags and the decoding of
// malformed block contents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cpp/tessary/sstable/sstable_test_util.h"

namespace tessary::sstable {
namespace {

using testing::Bytes;

// A block is a four-byte little-endian length, a flag byte and the content, and the length counts
// the flag. In "short content" a length of 5 asks for the flag and four bytes, but only three
// bytes follow. Flag 1 marks compressed content, which is refused as unsupported.
TEST(SSTableBlockReader, ReadErrors) {
  struct Case {
    const char* name;
    Bytes bytes;
    IoErrorKind kind;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"short length", Bytes{3, 0, 0}, IoErrorKind::UnexpectedEof, "failed to read block_len"},
      {"short content", Bytes{5, 0, 0, 0, 0, 0x10, 'a'}, IoErrorKind::UnexpectedEof, "failed to read block content"},
      {"no flag", Bytes{2, 0, 0, 0}, IoErrorKind::UnexpectedEof, "failed to read block content"},
      {"compressed", Bytes{3, 0, 0, 0, 1, 0x10, 'a'}, IoErrorKind::Unsupported,
       "zstd-compression feature is not enabled"},
  };
  for (const Case& c : cases) {
    BlockReader reader{OwnedBytes(Bytes(c.bytes))};
    auto r = reader.read_block();
    // Must stop here on an unexpected success, because the next lines read the error.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // The reader stays at the end.
    auto again = reader.read_block();
    // An error is reported once: the next read succeeds and says there are no more blocks. A
    // caller that goes on after an error would take the damage for a normal end.
    ASSERT_TRUE(again) << c.name;
    EXPECT_FALSE(*again) << c.name;
  }
}

TEST(SSTableBlockReader, EndMarkersFlagsAndSeveralReaders) {
  // Lengths 0 and 1 both end the blocks; the bytes after them are not read.
  for (const Bytes& bytes : {Bytes{0, 0, 0, 0, 9, 9}, Bytes{1, 0, 0, 0, 0}, Bytes{}}) {
    BlockReader reader{OwnedBytes(Bytes(bytes))};
    auto r = reader.read_block();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  // A flag of 2 or more is read as a plain block; blocks of one reader are
  // followed by those of the next.
  std::vector<OwnedBytes> readers;
  readers.emplace_back(Bytes{3, 0, 0, 0, 2, 'x', 'y'});
  // An empty source in the middle must not end the reading; the block of the third one still has
  // to arrive.
  readers.emplace_back(Bytes{});
  readers.emplace_back(Bytes{2, 0, 0, 0, 0xFF, 'z', 0, 0, 0, 0});
  BlockReader reader(std::move(readers));
  std::vector<Bytes> contents;
  while (true) {
    auto r = reader.read_block();
    ASSERT_TRUE(r);
    // The result has three states: an error, success with false at the end, and success with true
    // when a block was loaded.
    if (!*r) break;
    contents.emplace_back(reader.buffer().begin(), reader.buffer().end());
    reader.advance(1);
    // The offset is 1 for the second block too, so read_block starts it again from zero.
    EXPECT_EQ(reader.offset(), 1u);
  }
  EXPECT_EQ(contents, (std::vector<Bytes>{{'x', 'y'}, {'z'}}));
}

TEST(SSTableDeltaReader, DecodesKeysAndValues) {
  // Two range keys "ab" and "ac" with ranges 5..7 and 7..20, then a block
  // with one key "b" and range 20..21.
  const Bytes bytes = testing::build_range_table({testing::to_bytes("ab"), testing::to_bytes("ac")}, {7, 13});
  DeltaReader<RangeValueReader> reader{OwnedBytes(Bytes(bytes))};
  std::vector<std::tuple<std::size_t, Bytes, ByteRange>> seen;
  while (true) {
    auto r = reader.advance();
    ASSERT_TRUE(r);
    if (!*r) break;
    // A key is given as the number of bytes shared with the previous key plus the rest: "ac" after
    // "ab" is 1 and "c". The sizes 7 and 13 add up to the ranges 0..7 and 7..20.
    seen.emplace_back(reader.common_prefix_len(), Bytes(reader.suffix().begin(), reader.suffix().end()),
                      reader.value());
  }
  EXPECT_EQ(seen, (std::vector<std::tuple<std::size_t, Bytes, ByteRange>>{
                      {0, testing::to_bytes("ab"), ByteRange{0, 7}}, {1, testing::to_bytes("c"), ByteRange{7, 20}}}));
  EXPECT_FALSE(*DeltaReader<VoidValueReader>::empty().advance());
}

// Merging reads the blocks of several tables one after another.
TEST(SSTableDeltaReader, ReadsSeveralTablesInTurn) {
  const Bytes first = testing::build_void_table({testing::to_bytes("a"), testing::to_bytes("b")});
  const Bytes second = testing::build_void_table({testing::to_bytes("c")});
  const auto blocks_of = [](const Bytes& table) {
    // The four bytes before the index are the end marker. They are cut off so that each source
    // holds blocks only.
    const auto end = static_cast<std::ptrdiff_t>(testing::read_footer(table).index_offset - 4);
    return OwnedBytes(Bytes(table.begin(), table.begin() + end));
  };
  DeltaReader<VoidValueReader> reader{BlockReader(std::vector<OwnedBytes>{blocks_of(first), blocks_of(second)})};
  std::vector<Bytes> keys;
  Bytes key;
  while (true) {
    auto r = reader.advance();
    ASSERT_TRUE(r);
    if (!*r) break;
    // Rebuilds the key in place from the one before it, so `key` must live outside the loop. The
    // first key of the second table shares nothing, which clears "b" before "c" is added.
    key.resize(reader.common_prefix_len());
    key.insert(key.end(), reader.suffix().begin(), reader.suffix().end());
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<Bytes>{testing::to_bytes("a"), testing::to_bytes("b"), testing::to_bytes("c")}));
}

TEST(SSTableDeltaReader, MalformedBlocksAreCorruption) {
  // Wraps the content in a valid length and a plain flag, so that the error comes from decoding
  // the content and not from reading the block.
  const auto block = [](Bytes content) {
    Bytes b;
    testing::put_le(b, content.size() + 1, 4);
    b.push_back(0);
    b.insert(b.end(), content.begin(), content.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    bool range;
  };
  // The low four bits of a key's first byte are the bytes kept from the previous key, the high
  // four the bytes added: 0x30 asks for three new bytes where one is left. 0x01 announces varints
  // instead. Range blocks start with a count of offsets, so 2, 0, 5 gives the single range 0..5,
  // too few for two keys.
  const std::vector<Case> cases = {
      {"suffix past the end", block({0x30, 'a'}), false},
      {"escape varint past the end", block({0x01, 0x80}), false},
      {"varint longer than 10 bytes", block({0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0}), false},
      {"keep longer than the previous key", block({0x10, 'a', 0x02}), false},
      {"first key with a keep", block({0x11, 'a'}), false},
      {"values without keys", block({2, 0, 5}), true},
      {"fewer ranges than keys", block({2, 0, 5, 0x10, 'a', 0x10, 'b'}), true},
      {"range count past the end", block({9, 0, 0x10, 'a'}), true},
      {"range offset past 2^64", block({3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 1, 0x10, 'a'}), true},
  };
  for (const Case& c : cases) {
    // Reads to the end because some faults show only at a later key. An empty result means that
    // the whole block was accepted. Both returns name the same type, as a deduced return type
    // requires.
    const auto run = [&](auto reader) {
      while (true) {
        auto r = reader.advance();
        if (!r) return std::optional<IoError>(r.error());
        if (!*r) return std::optional<IoError>();
      }
    };
    const auto error = c.range ? run(DeltaReader<RangeValueReader>{OwnedBytes(Bytes(c.bytes))})
                               : run(DeltaReader<VoidValueReader>{OwnedBytes(Bytes(c.bytes))});
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->kind(), IoErrorKind::InvalidData) << c.name;
  }
}

}  // namespace
}  // namespace tessary::sstable
