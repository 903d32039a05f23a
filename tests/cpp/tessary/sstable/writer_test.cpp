// Byte layout of written tables: footer, blocks, key entries, values, block
// boundaries, the key shortening between blocks, and the writer's refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/common/invariant.h"
#include "tests/cpp/tessary/sstable/sstable_test_util.h"

namespace tessary::sstable {
namespace {

using testing::build_range_table;
using testing::build_void_table;
using testing::Bytes;
using testing::put_le;
using testing::read_footer;
using testing::to_bytes;
using testing::walk_blocks;

// The footer is 28 bytes: three 8-byte integers and then a 4-byte 3, low byte first. An empty
// table is therefore the 4-byte end marker plus 28, or 32 bytes, and its index offset is 4, just
// past the marker.
Bytes footer(std::uint64_t fst_len, std::uint64_t index_offset, std::uint64_t num_terms) {
  Bytes f;
  put_le(f, fst_len, 8);
  put_le(f, index_offset, 8);
  put_le(f, num_terms, 8);
  put_le(f, 3, 4);
  return f;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SSTableWriter, EmptyTableIsTheEndMarkerAndFooter) {
  const Bytes expected = concat({Bytes{0, 0, 0, 0}, footer(0, 4, 0)});
  ASSERT_EQ(expected.size(), 32u);
  EXPECT_EQ(build_void_table({}), expected);
  EXPECT_EQ(build_range_table({}, {}), expected);
}

// A block opens with a 4-byte length that counts what follows it, beginning with a single 0 byte;
// in the first golden that is 1 + 4 + 2 = 7. In a one-byte key head the low half is the number of
// bytes kept from the previous key and the high half the number added.
TEST(SSTableWriter, OneBlockGoldens) {
  // "abc" whole (keep 0, add 3), then "abd" as keep 2, add 1. The index
  // offset is the block's 4 + 7 bytes plus the 4-byte end marker.
  EXPECT_EQ(build_void_table({to_bytes("abc"), to_bytes("abd")}),
            concat({Bytes{7, 0, 0, 0, 0, 0x30, 'a', 'b', 'c', 0x12, 'd'}, Bytes{0, 0, 0, 0}, footer(0, 15, 2)}));

  // Two contiguous ranges 0..2 and 2..10: three offsets, the first
  // absolute, the others as differences, before the keys.
  EXPECT_EQ(build_range_table({to_bytes("a"), to_bytes("b")}, {2, 8}),
            concat({Bytes{9, 0, 0, 0, 0, 3, 0, 2, 8, 0x10, 'a', 0x10, 'b'}, Bytes{0, 0, 0, 0}, footer(0, 17, 2)}));

  // An empty first key is the single byte 0x00.
  EXPECT_EQ(build_void_table({Bytes{}, to_bytes("a")}),
            concat({Bytes{4, 0, 0, 0, 0, 0x00, 0x10, 'a'}, Bytes{0, 0, 0, 0}, footer(0, 12, 2)}));
}

// Offsets are stored seven bits at a time, low bits first, with the high bit set while more bytes
// follow: 1000 is 7 * 128 + 104, which gives 0xE8 0x07.
TEST(SSTableWriter, RangeValuesStartAnewInEveryBlock) {
  auto writer = Dictionary<RangeSSTable>::builder(VecSink());
  ASSERT_TRUE(writer.insert(std::string_view("k"), ByteRange{1000, 1300}));
  auto out = std::move(writer).finish();
  ASSERT_TRUE(out);
  // Count 2, first offset 1000 (E8 07) as is, then 300 (AC 02).
  const Bytes block_head{8, 0, 0, 0, 0, 2, 0xE8, 0x07, 0xAC, 0x02, 0x10, 'k'};
  // Twelve bytes cover the 4-byte length and the 8 bytes it counts; the end marker and footer
  // after them are not compared.
  EXPECT_EQ(Bytes(out->bytes().begin(), out->bytes().begin() + 12), block_head);
}

TEST(SSTableWriter, KeyEntryForms) {
  struct Case {
    std::size_t keep;
    std::size_t add;
    Bytes head;  // the entry before its suffix
  };
  // While keep and add are both below 16 they share one byte, keep + 16 * add. Otherwise a byte 1
  // comes first and both numbers follow as variable-length integers, so 200 becomes 0xC8 0x01.
  // Byte 1 can serve as the marker because as a short head it would mean keep 1, add 0: a key that
  // is a prefix of the one before, which increasing order rules out.
  const std::vector<Case> cases = {
      {0, 0, {0x00}},         {0, 1, {0x10}},         {15, 15, {0xFF}},          {1, 15, {0xF1}},
      {16, 1, {1, 16, 1}},    {0, 16, {1, 0, 16}},    {15, 16, {1, 15, 16}},     {2, 200, {1, 2, 0xC8, 0x01}},
      {300, 0, {1, 0xAC, 0x02, 0}},
  };
  for (const Case& c : cases) {
    Bytes suffix(c.add, 'z');
    Bytes entry;
    append_key_entry(entry, c.keep, suffix);
    Bytes expected = c.head;
    expected.insert(expected.end(), suffix.begin(), suffix.end());
    EXPECT_EQ(entry, expected) << "keep " << c.keep << " add " << c.add;
  }

  // The same forms inside a written block.
  const Bytes k1(15, 'a');
  Bytes k2 = k1;
  k2.insert(k2.end(), 15, 'b');
  Bytes k3 = k2;
  k3.push_back('c');
  // The entries are keep 0, add 15 (0xF0), then keep 15, add 15 (0xFF), the largest short head,
  // then keep 30, add 1, which needs the long form. The comparison starts at byte 5 to pass the
  // block's length and its 0 byte; a void table has no value bytes before the keys.
  const Bytes table = build_void_table({k1, k2, k3});
  Bytes keys{0xF0};
  keys.insert(keys.end(), 15, 'a');
  keys.push_back(0xFF);
  keys.insert(keys.end(), 15, 'b');
  keys.insert(keys.end(), {1, 30, 1, 'c'});
  EXPECT_EQ(Bytes(table.begin() + 5, table.begin() + 5 + static_cast<std::ptrdiff_t>(keys.size())), keys);
}

// A block ends with the key whose entry takes its key bytes past 4,000; the
// next key starts a new block whole, whatever it shares with the one before.
TEST(SSTableWriter, BlocksEndAfterTheKeyThatCrossesTheLimit) {
  for (const auto& [min_len, max_len] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 40}, {300, 1500}, {3990, 5000}}) {
    const auto keys = testing::make_keys(3000, min_len, max_len, 7);
    const Bytes table = build_void_table(keys);
    const auto blocks = walk_blocks(table);
    ASSERT_GE(blocks.size(), 2u);
    std::size_t key_index = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const auto& block = blocks[b];
      EXPECT_EQ(block.addr.first_ordinal, key_index);
      std::size_t key_bytes = 0;
      // Starting each block with an empty previous key makes the first recomputed entry keep 0, as
      // the writer must do so that a block can be decoded without the one before it.
      Bytes previous;
      for (std::size_t i = 0; i < block.keys.size(); ++i) {
        EXPECT_EQ(block.keys[i], keys[key_index + i]);
        if (b + 1 < blocks.size() || i + 1 < block.keys.size()) {
          // At this point key_bytes holds the entries before key i, without key i itself. Together
          // with the check after the loop this pins the crossing to the block's last key: the
          // total is at most BLOCK_LEN before it and above BLOCK_LEN after it.
          EXPECT_LE(key_bytes, BLOCK_LEN) << "block " << b << " key " << i;
        }
        const auto mismatch = std::mismatch(previous.begin(), previous.end(), keys[key_index + i].begin(),
                                            keys[key_index + i].end());
        const auto keep = static_cast<std::size_t>(mismatch.first - previous.begin());
        Bytes entry;
        append_key_entry(entry, keep, std::span<const std::uint8_t>(keys[key_index + i]).subspan(keep));
        key_bytes += entry.size();
        previous = keys[key_index + i];
      }
      // The last block is closed by finishing the table, so it may end below the limit.
      if (b + 1 < blocks.size()) {
        EXPECT_GT(key_bytes, BLOCK_LEN) << "block " << b;
      }
      // The first key is stored whole: its entry has keep 0.
      const std::size_t content = static_cast<std::size_t>(block.addr.byte_range.start) + 5;
      // Keep 0 shows up in two ways: as a zero low half in a short head, or, for a first key of 16
      // bytes or more, as the marker 1 followed by a zero keep.
      const std::uint8_t op = table[content];
      EXPECT_TRUE((op & 0x0F) == 0 || (op == 1 && table[content + 1] == 0)) << "block " << b;
      key_index += block.keys.size();
    }
    EXPECT_EQ(key_index, keys.size());
    EXPECT_EQ(read_footer(table).num_terms, keys.size());
    EXPECT_EQ(read_footer(table).index_offset, blocks.back().addr.byte_range.end + 4);
  }
}

TEST(SSTableWriter, ShorterKeyInBetween) {
  struct Case {
    Bytes left;
    Bytes right;
    Bytes expected;
  };
  // The result must stay at or above left and below right. The byte where the two keys part is
  // left alone, which keeps the result below right; the first later byte that is not 0xFF is
  // raised by one and the rest is dropped. For "abcdef" and "abx" the keys part at 'c', so 'd'
  // becomes 'e' and the result is "abce". With no such byte to raise, left stays as it is.
  const std::vector<Case> cases = {
      {to_bytes("abcdef"), to_bytes("abx"), to_bytes("abce")},
      {Bytes{'a', 'b', 0xFF, 0xFF}, to_bytes("ac"), Bytes{'a', 'b', 0xFF, 0xFF}},
      {to_bytes("ab"), to_bytes("abc"), to_bytes("ab")},
      {to_bytes("abc"), to_bytes("abd"), to_bytes("abc")},
      {Bytes{'a', 0xFF, 'b', 'q'}, to_bytes("b"), Bytes{'a', 0xFF, 'c'}},
      {Bytes{}, to_bytes("a"), Bytes{}},
      {Bytes{'a', 0x00, 0xFE}, Bytes{'b'}, Bytes{'a', 0x01}},
  };
  for (const Case& c : cases) {
    Bytes left = c.left;
    find_shorter_str_in_between(left, c.right);
    EXPECT_EQ(left, c.expected);
  }
  // Equal keys and a right key that is a prefix of left are refused like a plainly smaller one,
  // since the order has to be strict.
  for (const auto& [left, right] : std::vector<std::pair<Bytes, Bytes>>{{to_bytes("b"), to_bytes("a")},
                                                                        {to_bytes("ab"), to_bytes("ab")},
                                                                        {to_bytes("abc"), to_bytes("ab")}}) {
    Bytes l = left;
    try {
      find_shorter_str_in_between(l, right);
      ADD_FAILURE() << "accepted keys out of order";
    } catch (const quorvex::InvariantViolation& e) {
      EXPECT_STREQ(e.what(), "assertion failed: &left[..] < right");
    }
  }
}

TEST(SSTableWriter, RefusesKeysOutOfOrder) {
  struct Case {
    Bytes previous;
    Bytes key;
    std::string message;
  };
  // The message shows the previous key first, then the refused one, both quoted and escaped. Bytes
  // that are not valid UTF-8 appear as the replacement character, so in the last case 0xFF and
  // 0x80 look alike although they are compared as different bytes.
  const std::vector<Case> cases = {
      {to_bytes("b"), to_bytes("a"), R"(Keys should be increasing. ("b" > "a"))"},
      {to_bytes("ab"), to_bytes("ab"), R"(Keys should be increasing. ("ab" > "ab"))"},
      {to_bytes("abc"), to_bytes("ab"), R"(Keys should be increasing. ("abc" > "ab"))"},
      {to_bytes("a\"\n"), to_bytes("a\""), R"(Keys should be increasing. ("a\"\n" > "a\""))"},
      {Bytes{'a', 0xFF}, Bytes{'a', 0x80}, "Keys should be increasing. (\"a\xEF\xBF\xBD\" > \"a\xEF\xBF\xBD\")"},
  };
  for (const Case& c : cases) {
    auto writer = Dictionary<VoidSSTable>::builder(VecSink());
    ASSERT_TRUE(writer.insert(std::span<const std::uint8_t>(c.previous)));
    try {
      (void)writer.insert(std::span<const std::uint8_t>(c.key));
      ADD_FAILURE() << c.message;
    } catch (const quorvex::InvariantViolation& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }

  // The first key of a new block is checked against the last block's key.
  const auto keys = testing::keys_for_blocks(1, 3);
  auto writer = Dictionary<VoidSSTable>::builder(VecSink());
  ASSERT_TRUE(writer.insert(std::span<const std::uint8_t>(keys[0])));
  try {
    (void)writer.insert(std::string_view("\x00", 1));
    ADD_FAILURE() << "accepted a smaller key in a new block";
  } catch (const quorvex::InvariantViolation& e) {
    // This is the text that find_shorter_str_in_between throws, not the "Keys should be
    // increasing" message, so across a block boundary the order is enforced by the key shortening.
    EXPECT_STREQ(e.what(), "assertion failed: &left[..] < right");
  }
}

// A block stores one offset more than it has ranges, and each range ends where the next begins. A
// gap such as the one from 5 to 6 has no encoding, so the insert must throw.
TEST(SSTableWriter, RangesOfOneBlockMustBeContiguous) {
  auto writer = Dictionary<RangeSSTable>::builder(VecSink());
  ASSERT_TRUE(writer.insert(std::string_view("a"), ByteRange{0, 5}));
  EXPECT_THROW((void)writer.insert(std::string_view("b"), ByteRange{6, 9}), quorvex::InvariantViolation);
}

// A sink that accepts `capacity` bytes and then fails.
struct FailingSink {
  std::size_t capacity;
  std::size_t written = 0;
  // A write that does not fit is refused whole and leaves the written count unchanged, so a later,
  // smaller write could still succeed. An error that persists must therefore be remembered by the
  // writer, not by this sink.
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) {
    if (written + bytes.size() > capacity) return quorvex::make_error(IoError(IoErrorKind::Other, "disk full"));
    written += bytes.size();
    return {};
  }
  IoResult<void> flush() { return {}; }
};

TEST(SSTableWriter, OutputErrorsAreReturnedAndSticky) {
  const auto keys = testing::make_keys(2000, 10, 40, 5);
  // Fails inside an insert once the 8 KiB buffer is handed over.
  Writer<VoidSSTable, FailingSink> writer(FailingSink{100});
  std::optional<IoError> first_error;
  for (const Bytes& key : keys) {
    auto r = writer.insert(std::span<const std::uint8_t>(key));
    if (!r) {
      first_error = r.error();
      break;
    }
  }
  ASSERT_TRUE(first_error.has_value());
  EXPECT_EQ(first_error->message(), "disk full");
  const Bytes later = to_bytes("\xFF\xFF");
  // The writer has to repeat the stored error for further inserts and for finish, so a caller that
  // missed the first failure cannot end up with a table that looks complete.
  auto again = writer.insert(std::span<const std::uint8_t>(later));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), *first_error);
  auto finished = std::move(writer).finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), *first_error);

  // A sink that fails only at the footer: the error comes from finish.
  Writer<VoidSSTable, FailingSink> small(FailingSink{40});
  // The table would be 41 bytes, one more than the sink takes: 4 for the length, 1 for the 0 byte,
  // 4 for the key entry, 4 for the end marker and 28 for the footer. The insert succeeds because
  // its bytes are still buffered.
  ASSERT_TRUE(small.insert(std::string_view("abc")));
  auto r = std::move(small).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
}

TEST(SSTableWriter, WritesThroughABorrowedWriter) {
  VecSink sink;
  {
    // Here the writer holds a pointer and does not own the sink, so the sink must outlive it. The
    // bytes are compared with those from a writer that owns its sink.
    Writer<VoidSSTable, Write*> writer(&sink);
    ASSERT_TRUE(writer.insert(std::string_view("abc")));
    ASSERT_TRUE(writer.insert(std::string_view("abd")));
    ASSERT_TRUE(std::move(writer).finish());
  }
  EXPECT_EQ(sink.bytes(), build_void_table({to_bytes("abc"), to_bytes("abd")}));
}

}  // namespace
}  // namespace tessary::sstable
