// Opening tables, range streams with their ordinals and values, prefix
// ranges, key-to-ordinal lookups and term bounds, against references over
// sorted vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tessary/common/file_slice.h"
#include "tests/cpp/tessary/sstable/sstable_test_util.h"

namespace tessary::sstable {
namespace {

using testing::build_range_table;
using testing::build_void_table;
using testing::Bytes;
using testing::collect;
using testing::open_dict;
using testing::put_le;
using testing::to_bytes;

// Builds tables in memory, opens them as dictionaries and compares what streams and lookups return
// with answers worked out from the key vector, where a key's position is its ordinal. Bad inputs
// are mostly valid tables with a few bytes overwritten, at offsets counted from the 28-byte footer
// at the end or from the index start that the footer gives, so a layout change means moving these
// offsets. For ranges, one StreamCase feeds both reference_stream, which scans the vector, and
// builder_of, which sets the same bounds on the dictionary, and the two results must be equal.
Bytes with_version(Bytes table, std::uint32_t version) {
  const std::size_t at = table.size() - 4;
  for (std::size_t i = 0; i < 4; ++i) table[at + i] = static_cast<std::uint8_t>(version >> (8 * i));
  return table;
}

TEST(SSTableDictionary, OpenErrors) {
  const Bytes one_block = build_void_table({to_bytes("a"), to_bytes("b")});
  // Three blocks are needed here, since a table of one block has no FST or address store to
  // damage.
  const Bytes indexed = build_void_table(testing::keys_for_blocks(3, 1));
  Bytes offset_beyond = one_block;
  // The low byte of the footer's index offset: 200 lies past the end of this table, which is about
  // 40 bytes long.
  offset_beyond[offset_beyond.size() - 20] = 200;
  Bytes fst_len_beyond = indexed;
  // Byte 6 of the 8-byte FST length, so the length grows by 2^48.
  fst_len_beyond[fst_len_beyond.size() - 28 + 6] = 1;
  Bytes fst_damaged = indexed;
  const std::size_t index_offset = static_cast<std::size_t>(testing::read_footer(indexed).index_offset);
  fst_damaged[index_offset] ^= 0xFF;
  Bytes meta_len_beyond = indexed;
  const std::size_t store_at = index_offset + static_cast<std::size_t>(testing::read_footer(indexed).fst_len);
  // The store opens with the byte length of its records, 36 here for one record. 255 runs past the
  // end of the index.
  meta_len_beyond[store_at] = 0xFF;
  Bytes width_too_wide = indexed;
  // Byte 33 of the record, after three 8-byte and two 4-byte fields and the ordinal width, is the
  // range width. 57 is one above the widest value that can be read, 56 bits.
  width_too_wide[store_at + 8 + 33] = 57;
  Bytes record_offset_beyond = indexed;
  // The top byte of the record's 8-byte offset into the packed bits, which makes the offset 2^56.
  record_offset_beyond[store_at + 8 + 7] = 1;
  // A version 2 index block whose one entry lacks its ordinal difference.
  Bytes v2_malformed{4, 0, 0, 0, 0, 0x01, 0x30, 'a'};
  // Index offset 0 and no terms, so the block above is read as index. Its payload gives one entry,
  // start 0x30 = 48 and length 'a' = 97, and ends where the ordinal difference should follow.
  put_le(v2_malformed, 0, 8);
  put_le(v2_malformed, 0, 8);
  put_le(v2_malformed, 2, 4);
  // A version 2 index whose 101 entries all repeat a 2,000-byte prefix:
  // rebuilt whole they would hold far more key bytes than the table has.
  Bytes v2_repeated{3, 0, 0, 0, 0, 0x10, 'a', 0, 0, 0, 0};
  {
    // 101 entries starting at offset 0, then for each a block length of 7 and an ordinal
    // difference of 0.
    Bytes values{101, 0};
    for (int i = 0; i < 101; ++i) values.insert(values.end(), {7, 0});
    // A leading 1 marks the long form of a key entry: keep 0 bytes, add 2,000 (0xD0 0x0F is 80 +
    // 15 * 128).
    Bytes keys{1, 0, 0xD0, 0x0F};
    keys.insert(keys.end(), 2000, 'x');
    // Keep 2,000 and add one: 5 bytes in the table stand for a key of 2,001. In all the keys
    // rebuild to 2,000 + 100 * 2,001 = 202,100 bytes, while the whole table has 2,744.
    for (int i = 0; i < 100; ++i) keys.insert(keys.end(), {1, 0xD0, 0x0F, 1, 'y'});
    put_le(v2_repeated, 1 + values.size() + keys.size(), 4);
    v2_repeated.push_back(0);
    v2_repeated.insert(v2_repeated.end(), values.begin(), values.end());
    v2_repeated.insert(v2_repeated.end(), keys.begin(), keys.end());
    // Well formed otherwise: without the cap the entries decode.
    EXPECT_TRUE(SSTableIndexV2::load(OwnedBytes(Bytes(v2_repeated.begin() + 11, v2_repeated.end()))));
    // The version 2 footer has 20 bytes and no FST length: index offset 11, after the 7-byte data
    // block and the 4-byte end marker, then one term and the version.
    put_le(v2_repeated, 11, 8);
    put_le(v2_repeated, 1, 8);
    put_le(v2_repeated, 2, 4);
  }
  struct Case {
    const char* name;
    Bytes bytes;
    IoErrorKind kind;
    std::string message;
  };
  // Damage is reported as InvalidData with one fixed message, while an unknown version gets kind
  // Other and a message naming the version found. The 19-byte case is one byte short of the
  // smaller, version 2 footer.
  const std::vector<Case> cases = {
      {"version 2 keys beyond the table's size", v2_repeated, IoErrorKind::InvalidData, "SSTable corruption"},
      {"shorter than the footer", Bytes(19, 0), IoErrorKind::InvalidData, "SSTable corruption"},
      {"index offset beyond the bytes", offset_beyond, IoErrorKind::InvalidData, "SSTable corruption"},
      {"FST length beyond the index", fst_len_beyond, IoErrorKind::InvalidData, "SSTable corruption"},
      {"damaged FST", fst_damaged, IoErrorKind::InvalidData, "SSTable corruption"},
      {"metadata length beyond the index", meta_len_beyond, IoErrorKind::InvalidData, "SSTable corruption"},
      {"unreadable width", width_too_wide, IoErrorKind::InvalidData, "SSTable corruption"},
      {"record offset beyond the bits", record_offset_beyond, IoErrorKind::InvalidData, "SSTable corruption"},
      {"version 1", with_version(one_block, 1), IoErrorKind::Other,
       "Unsupported sstable version, expected one of [2, 3], found 1"},
      {"version 4", with_version(one_block, 4), IoErrorKind::Other,
       "Unsupported sstable version, expected one of [2, 3], found 4"},
      {"version 2 with a malformed entry", v2_malformed, IoErrorKind::InvalidData, "SSTable corruption"},
  };
  for (const Case& c : cases) {
    auto dict = Dictionary<VoidSSTable>::from_bytes(OwnedBytes(Bytes(c.bytes)));
    ASSERT_FALSE(dict) << c.name;
    EXPECT_EQ(dict.error().kind(), c.kind) << c.name;
    EXPECT_EQ(dict.error().message(), c.message) << c.name;
  }
}

TEST(SSTableDictionary, EmptyTable) {
  const auto dict = open_dict<VoidSSTable>(build_void_table({}));
  EXPECT_EQ(dict.num_terms(), 0u);
  // The 4-byte end marker and the 28-byte footer; with no keys there is neither a block nor an
  // index.
  EXPECT_EQ(dict.num_bytes(), 32u);
  auto stream = dict.stream();
  ASSERT_TRUE(stream);
  EXPECT_TRUE(collect(std::move(*stream)).empty());
  for (const Bytes& key : {Bytes{}, to_bytes("a"), Bytes{0xFF}}) {
    // With no keys the insert position of any key is 0, the same rule as for a key above all keys
    // of a one-block table.
    EXPECT_EQ(*dict.term_ord_or_next(std::span<const std::uint8_t>(key)), TermOrdHit::next(0));
  }
}

TEST(SSTableDictionary, OpensAFileSlice) {
  Bytes file = to_bytes("prefix");
  const Bytes table = build_range_table({to_bytes("col_a"), to_bytes("col_b")}, {10, 30});
  file.insert(file.end(), table.begin(), table.end());
  file.insert(file.end(), {'x', 'y'});
  // The table sits between 6 foreign bytes and 2 more, so the footer has to be found from the end
  // of the slice and block offsets counted from its start, not from those of the file.
  const FileSlice slice = FileSlice::from_bytes(file).slice(6, 6 + table.size());
  auto dict = Dictionary<RangeSSTable>::open(slice);
  ASSERT_TRUE(dict);
  auto stream = dict->stream();
  ASSERT_TRUE(stream);
  std::vector<std::pair<Bytes, ByteRange>> seen;
  while (stream->advance()) seen.emplace_back(Bytes(stream->key().begin(), stream->key().end()), stream->value());
  EXPECT_EQ(seen, (std::vector<std::pair<Bytes, ByteRange>>{{to_bytes("col_a"), ByteRange{0, 10}},
                                                            {to_bytes("col_b"), ByteRange{10, 40}}}));
}

TEST(SSTableDictionary, EmptyKeyAndOneBlockAnswers) {
  const auto dict = open_dict<VoidSSTable>(build_void_table({Bytes{}, to_bytes("a"), to_bytes("b")}));
  // The empty key is a term like others and takes ordinal 0, which moves "a" to 1 and "b" to 2. So
  // "aa", between them, gives next(2).
  EXPECT_EQ(*dict.term_ord_or_next(""), TermOrdHit::exact(0));
  EXPECT_EQ(*dict.term_ord_or_next("b"), TermOrdHit::exact(2));
  EXPECT_EQ(*dict.term_ord_or_next("aa"), TermOrdHit::next(2));
  // Above every key of a one-block table: the number of keys.
  EXPECT_EQ(*dict.term_ord_or_next("c"), TermOrdHit::next(3));
  const auto no_empty = open_dict<VoidSSTable>(build_void_table({to_bytes("a")}));
  // Same position 0 as above, but as next and not exact, because here the empty key is not in the
  // table.
  EXPECT_EQ(*no_empty.term_ord_or_next(""), TermOrdHit::next(0));
}

// One range query. A side without a value is unbounded, and the bounds may cross, which has to
// give an empty stream.
struct StreamCase {
  std::optional<std::pair<bool, Bytes>> lower;  // (included, key)
  std::optional<std::pair<bool, Bytes>> upper;
};

std::vector<std::pair<Bytes, std::uint64_t>> reference_stream(const std::vector<Bytes>& keys, const StreamCase& c) {
  std::vector<std::pair<Bytes, std::uint64_t>> out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Skips keys before the lower bound; an excluded bound also skips the key equal to it. Vectors
    // compare byte by byte as unsigned values, the order the table keeps.
    if (c.lower && (c.lower->first ? keys[i] < c.lower->second : keys[i] <= c.lower->second)) continue;
    // Stopping at the first key past the upper bound is enough because the keys are sorted. With
    // crossed bounds the first key that passes the lower test stops here, so nothing is collected.
    if (c.upper && (c.upper->first ? keys[i] > c.upper->second : keys[i] >= c.upper->second)) break;
    out.emplace_back(keys[i], i);
  }
  return out;
}

// Turns the bool of each bound into ge or gt, le or lt. The spans view the bytes held by c, so the
// case should outlive the stream; in the caller the vector of cases does.
template <class S>
StreamerBuilder<S> builder_of(const Dictionary<S>& dict, const StreamCase& c) {
  auto b = dict.range();
  if (c.lower) {
    if (c.lower->first) {
      b.ge(std::span<const std::uint8_t>(c.lower->second));
    } else {
      b.gt(std::span<const std::uint8_t>(c.lower->second));
    }
  }
  if (c.upper) {
    if (c.upper->first) {
      b.le(std::span<const std::uint8_t>(c.upper->second));
    } else {
      b.lt(std::span<const std::uint8_t>(c.upper->second));
    }
  }
  return b;
}

TEST(SSTableDictionary, RangeStreamsMatchAReference) {
  // One generator serves both versions and is not reseeded between them, so each version gets its
  // own random ranges.
  std::mt19937 rng(3);
  const auto keys = testing::make_keys(3000, 0, 300, 21);
  const Bytes table = build_void_table(keys);
  ASSERT_GT(testing::walk_blocks(table).size(), 20u);
  for (const auto& [label, bytes] : std::vector<std::pair<const char*, Bytes>>{
           {"version 3", table}, {"version 2", testing::to_v2(table, 5, true)}}) {
    SCOPED_TRACE(label);
    const auto dict = open_dict<VoidSSTable>(bytes);
    // Picks a real key and leaves it, raises its counter, cuts it to any length from 0 to full, or
    // adds a byte. Counters are even, so adding 1 to the low byte cannot overflow and gives a
    // value no key has.
    const auto probe = [&]() {
      Bytes key = keys[rng() % keys.size()];
      switch (rng() % 4) {
        case 0: break;
        case 1: key[7] += 1; break;  // between two keys
        case 2: key.resize(rng() % (key.size() + 1)); break;
        default: key.push_back(static_cast<std::uint8_t>(rng())); break;
      }
      return key;
    };
    // Nine 0xFF bytes sort above every key, as the counters end at 6,000 and so begin with zero
    // bytes. The last case includes and excludes the same key, which leaves nothing.
    std::vector<StreamCase> cases = {
        {},
        {std::make_pair(true, keys[10]), std::nullopt},
        {std::make_pair(false, keys[10]), std::nullopt},  // an excluded key is skipped
        {std::nullopt, std::make_pair(true, keys[20])},   // an included upper key is yielded, then the end
        {std::nullopt, std::make_pair(false, keys[20])},
        {std::make_pair(true, keys.back()), std::nullopt},
        {std::make_pair(true, Bytes(9, 0xFF)), std::nullopt},
        {std::make_pair(true, keys[5]), std::make_pair(false, keys[5])},
    };
    for (int i = 0; i < 200; ++i) {
      StreamCase c;
      // Each side is present about three times in four and drawn on its own, so open, one-sided
      // and crossed ranges all can turn up.
      if (rng() % 4 != 0) c.lower = std::make_pair(rng() % 2 == 0, probe());
      if (rng() % 4 != 0) c.upper = std::make_pair(rng() % 2 == 0, probe());
      cases.push_back(c);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto stream = builder_of(dict, cases[i]).into_stream();
      ASSERT_TRUE(stream);
      ASSERT_EQ(collect(std::move(*stream)), reference_stream(keys, cases[i])) << "case " << i;
    }
  }
}

TEST(SSTableDictionary, RangeValuesAcrossBlocks) {
  // Sizes and expected ranges come from the same running offset that build_range_table uses: sizes
  // 5, 0, 7 would give [0, 5), [5, 5), [5, 12).
  std::mt19937 rng(6);
  const auto keys = testing::make_keys(5000, 0, 120, 14);
  std::vector<std::uint64_t> sizes;
  std::vector<ByteRange> expected;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Mostly small ranges, some beyond one-byte varints, some empty.
    const std::uint64_t size = rng() % 10 == 0 ? rng() % 5000000 : rng() % 100;
    sizes.push_back(size);
    expected.push_back(ByteRange{offset, offset + size});
    offset += size;
  }
  const Bytes table = build_range_table(keys, sizes);
  // The walk needs the range reader, since a block holds its values before its keys and the keys
  // can be found only once the values are decoded.
  ASSERT_GT(testing::walk_blocks<RangeValueReader>(table).size(), 10u);
  const auto dict = open_dict<RangeSSTable>(table);
  // Key 1 lies inside the first block: the stream has to read past key 0 and still report ordinal
  // 1 with the right value.
  for (const std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{777}, keys.size() - 1}) {
    auto stream = dict.range().ge(std::span<const std::uint8_t>(keys[from])).into_stream();
    ASSERT_TRUE(stream);
    std::size_t i = from;
    while (stream->advance()) {
      // Stops a stream that yields too many keys before keys[i] and expected[i] are read out of
      // range.
      ASSERT_LT(i, keys.size());
      ASSERT_EQ(stream->term_ord(), i);
      ASSERT_EQ(Bytes(stream->key().begin(), stream->key().end()), keys[i]);
      ASSERT_EQ(stream->value(), expected[i]) << "key " << i;
      ++i;
    }
    // advance() returns false both at the end and on an error, so the loop alone does not show
    // which happened. The count below then proves that no key is missing at the end.
    EXPECT_FALSE(stream->error().has_value());
    EXPECT_EQ(i, keys.size());
  }
}

// A limit is no exact count. It cuts the read at a block boundary, so a stream may yield more keys
// than asked for. With one key per block, the key counts below are block counts.
TEST(SSTableDictionary, LimitNarrowsTheBytesReadOnly) {
  const auto keys = testing::keys_for_blocks(50, 9);
  const auto dict = open_dict<VoidSSTable>(build_void_table(keys));
  // Without a lower bound: the bytes up to the block holding ordinal
  // first(block 0) + limit.
  auto limited = dict.range().limit(3).into_stream();
  ASSERT_TRUE(limited);
  // Ordinal 0 + 3 lies in block 3, and that block is read whole: blocks 0 to 3.
  EXPECT_EQ(collect(std::move(*limited)).size(), 4u);
  // With a lower bound the count starts at the block after the first one.
  auto from_ten = dict.range().ge(std::span<const std::uint8_t>(keys[10])).limit(2).into_stream();
  ASSERT_TRUE(from_ten);
  const auto seen = collect(std::move(*from_ten));
  // Key 10 is in block 10, the next block begins at ordinal 11, and 11 + 2 = 13: blocks 10 to 13.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.front().second, 10u);
  // An upper bound below the limit still ends the stream.
  auto bounded = dict.range().lt(std::span<const std::uint8_t>(keys[2])).limit(100).into_stream();
  ASSERT_TRUE(bounded);
  EXPECT_EQ(collect(std::move(*bounded)).size(), 2u);
}

// A prefix becomes a range from the prefix itself, included, to its successor, excluded: trailing
// 0xFF bytes are dropped and the last byte left is raised by one.
TEST(SSTableDictionary, PrefixRanges) {
  const std::vector<Bytes> keys = {to_bytes("a"),         to_bytes("ab"),          to_bytes("abc"),
                                   Bytes{'a', 'b', 0xFF}, Bytes{'a', 'b', 0xFF, 1}, to_bytes("ac"),
                                   Bytes{'a', 0xFF},      Bytes{'a', 0xFF, 0xFF},   Bytes{0xFF},
                                   Bytes{0xFF, 0xFF}};
  const auto dict = open_dict<VoidSSTable>(build_void_table(keys));
  struct Case {
    Bytes prefix;
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {to_bytes("ab"), {1, 2, 3, 4}},
      {Bytes{'a', 'b', 0xFF}, {3, 4}},  // trailing 0xFF dropped: upper bound "ac"
      {Bytes{'a', 0xFF}, {6, 7}},       // upper bound "b"
      {Bytes{0xFF}, {8, 9}},            // all 0xFF: no upper bound
      {Bytes{}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {to_bytes("b"), {}},
  };
  for (const Case& c : cases) {
    auto stream = dict.prefix_range(std::span<const std::uint8_t>(c.prefix)).into_stream();
    ASSERT_TRUE(stream);
    std::vector<std::size_t> got;
    for (const auto& [key, ord] : collect(std::move(*stream))) got.push_back(static_cast<std::size_t>(ord));
    EXPECT_EQ(got, c.expected);
  }
  auto b = dict.prefix_range("ab");
  // The bound itself is checked too, because a wrong one could still pick the right keys: an upper
  // bound of "ab" followed by two 0xFF bytes would also give keys 1 to 4.
  EXPECT_EQ(b.upper().kind(), fst::Bound::Kind::Excluded);
  EXPECT_EQ(Bytes(b.upper().key().begin(), b.upper().key().end()), to_bytes("ac"));
}

TEST(SSTableDictionary, StreamsEndOnDamagedBlocksAndKeepTheError) {
  const auto keys = testing::keys_for_blocks(4, 2);
  Bytes table = build_void_table(keys);
  // The addresses are taken before the damage, as walk_blocks decodes the blocks it passes.
  const auto blocks = testing::walk_blocks(table);
  // The third block claims a compressed payload.
  table[static_cast<std::size_t>(blocks[2].addr.byte_range.start) + 4] = 1;
  // Opening still succeeds: the flag byte, right after the 4-byte block length, matters only when
  // the block is read.
  const auto dict = open_dict<VoidSSTable>(table);
  auto stream = dict.stream();
  ASSERT_TRUE(stream);
  std::size_t yielded = 0;
  while (stream->advance()) ++yielded;
  // One key from each of the two blocks before the damaged one. What was read earlier is still
  // delivered, and the error comes after it.
  EXPECT_EQ(yielded, 2u);
  ASSERT_TRUE(stream->error().has_value());
  EXPECT_EQ(stream->error()->kind(), IoErrorKind::Unsupported);
  // The stream stays ended after a failure and does not go on to the fourth block.
  EXPECT_FALSE(stream->advance());
  // The index leads this key to the damaged block, so the lookup has to return the error and not
  // report the key as absent.
  auto hit = dict.term_ord_or_next(std::span<const std::uint8_t>(keys[2]));
  ASSERT_FALSE(hit);
  EXPECT_EQ(hit.error().message(), "zstd-compression feature is not enabled");
}

}  // namespace
}  // namespace tessary::sstable
