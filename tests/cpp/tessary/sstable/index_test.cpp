// The version 3 index: the address store's records and bits, line fitting,
// goldens of small indexes, and exhaustive lookups over tables of many
// blocks in both index versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/fst/fst.h"
#include "tests/cpp/tessary/sstable/sstable_test_util.h"

namespace tessary::sstable {
namespace {

using testing::build_void_table;
using testing::Bytes;
using testing::get_le;
using testing::put_le;
using testing::read_footer;
using testing::walk_blocks;

// Checks the index from two sides. Goldens compare serialized bytes with ones put together by
// hand, where record lays out one 36-byte little-endian record of the address store. Lookup tests
// compare the index with walk_blocks, which finds the blocks from their length fields alone:
// check_table takes the keys, the walked blocks and an opened dictionary, and the same keys go
// through it as version 3 and, re-encoded by to_v2, as version 2. Its probes depend on keys that
// begin with an 8-byte counter in steps of 2.
Bytes record(std::uint64_t offset, std::uint64_t ref_start, std::uint64_t ref_ord, std::uint32_t range_slope,
             std::uint32_t ord_slope, std::uint8_t ord_bits, std::uint8_t range_bits, std::uint16_t block_len) {
  Bytes r;
  put_le(r, offset, 8);
  put_le(r, ref_start, 8);
  put_le(r, ref_ord, 8);
  put_le(r, range_slope, 4);
  put_le(r, ord_slope, 4);
  r.push_back(ord_bits);
  r.push_back(range_bits);
  put_le(r, block_len, 2);
  return r;
}

// Splits the serialized store as a reader does: 8 bytes of length m, m bytes of records, and the
// packed bits in what remains.
std::optional<BlockAddrStore> store_of(const Bytes& serialized) {
  const std::uint64_t m = get_le(serialized, 0, 8);
  OwnedBytes all{Bytes(serialized)};
  return BlockAddrStore::open(all.slice(8, 8 + m), all.slice(8 + m, all.len()));
}

// The width is one bit more than the largest deviation needs, because deviations go both ways and
// are stored shifted by half the range. Deviation 0 gives width 1, and 64 counted bits give 65.
TEST(SSTableIndex, BestSlope) {
  // No points: slope 0, width 1.
  EXPECT_EQ(find_best_slope({}).slope, 0u);
  EXPECT_EQ(find_best_slope({}).num_bits, 1);
  // Equal steps fit exactly.
  const SlopeFit exact = find_best_slope({{1, 100}, {2, 200}, {3, 300}});
  EXPECT_EQ(exact.slope, 100u);
  EXPECT_EQ(exact.num_bits, 1);
  // Lowest (3, 31) wins its tie with (1, 10); highest (2, 25): slope
  // (31 + 25 + 2) / 5 = 11, largest deviation 3, width 3.
  const SlopeFit fit = find_best_slope({{1, 10}, {2, 25}, {3, 31}});
  EXPECT_EQ(fit.slope, 11u);
  // Against slope 11 the points deviate by -1, 3 and -2. The 3 takes two bits, plus one for the
  // shift by 4 that makes them 3, 7 and 2.
  EXPECT_EQ(fit.num_bits, 3);
  // Deviations above 56 bits count as 64.
  EXPECT_EQ(find_best_slope({{1, 0}, {2, std::uint64_t{1} << 57}}).num_bits, 65);
}

TEST(SSTableIndex, FstErrorsBecomeIoErrors) {
  const IoError disk(IoErrorKind::PermissionDenied, "no access");
  // An I/O error carried inside an FST error comes back unchanged, so its kind is not lost; other
  // FST errors keep only their text, under kind Other.
  EXPECT_EQ(fst_error_to_io_error(fst::Error::io(std::make_shared<const IoError>(disk))), disk);
  const auto other = fst::Error::fst(fst::raw::Error::out_of_order(Bytes{'b'}, Bytes{'a'}));
  const IoError wrapped = fst_error_to_io_error(other);
  EXPECT_EQ(wrapped.kind(), IoErrorKind::Other);
  EXPECT_EQ(wrapped.message(), other.to_string());
}

TEST(SSTableIndex, AddressStoreGolden) {
  BlockAddrStoreWriter writer;
  // Blocks must follow each other without gaps, since only starts and one final end are stored:
  // the end of a block is read as the start of the next.
  writer.write_block_meta(BlockAddr{ByteRange{0, 10}, 0});
  writer.write_block_meta(BlockAddr{ByteRange{10, 25}, 3});
  writer.write_block_meta(BlockAddr{ByteRange{25, 31}, 4});
  Bytes out;
  writer.serialize(out);
  // Range line slope 11 (width 3, residuals 3, 7 and the end's 2), ordinal
  // line slope 2 (width 2, residuals 3, 2); the ordinal width comes first.
  Bytes expected;
  put_le(expected, 36, 8);
  // The last field is 2 for three blocks: the first block's start and ordinal are in the record
  // itself, and only the blocks after it are counted.
  const Bytes r = record(0, 0, 0, 11, 2, 2, 3, 2);
  expected.insert(expected.end(), r.begin(), r.end());
  // Packed from the low bit up, for each block the range residual and then the ordinal one: 3 + (3
  // << 3) + (7 << 5) = 0xFB, then 2 for the ordinal and the end's 2 << 2 make 0x0A. That is 13
  // bits, padded to two bytes.
  expected.insert(expected.end(), {0xFB, 0x0A});
  EXPECT_EQ(out, expected);

  const auto store = store_of(out);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get(0), (BlockAddr{ByteRange{0, 10}, 0}));
  // Start 11 * 1 + 3 - 4 = 10, end 11 * 2 + 7 - 4 = 25, ordinal 2 * 1 + 3 - 2 = 3.
  EXPECT_EQ(store->get(1), (BlockAddr{ByteRange{10, 25}, 3}));
  EXPECT_EQ(store->get(2), (BlockAddr{ByteRange{25, 31}, 4}));
  // 3 is past this record's blocks. A record covers 128 blocks, so 128 would need a second record.
  EXPECT_EQ(store->get(3), std::nullopt);
  EXPECT_EQ(store->get(128), std::nullopt);
  // The blocks begin at ordinals 0, 3 and 4. An ordinal past the end still gives the last block,
  // as the store does not know how many keys that block has.
  const std::vector<std::uint64_t> block_of_ord = {0, 0, 0, 1, 2, 2, 2};
  for (std::uint64_t ord = 0; ord < block_of_ord.size(); ++ord) EXPECT_EQ(store->binary_search_ord(ord), block_of_ord[ord]);
}

TEST(SSTableIndex, TwoBlockIndexGolden) {
  // Two blocks of equal size, one key each.
  const auto keys = testing::make_keys(2, 4000, 4000, 11);
  const Bytes table = build_void_table(keys);
  const auto footer = read_footer(table);
  ASSERT_GT(footer.fst_len, 0u);
  const std::uint64_t block_size = 4 + 1 + 4 + 4008;  // length, flag, 01 00 A8 1F, key
  // The index starts after the 4-byte end marker, not right after the last block.
  ASSERT_EQ(footer.index_offset, 2 * block_size + 4);
  const std::size_t store_at = static_cast<std::size_t>(footer.index_offset + footer.fst_len);
  Bytes expected;
  put_le(expected, 36, 8);
  // Equal blocks fit the line exactly, so both widths are 1 and each residual is just the shift,
  // 1.
  const Bytes r = record(0, 0, 0, static_cast<std::uint32_t>(block_size), 1, 1, 1, 1);
  expected.insert(expected.end(), r.begin(), r.end());
  expected.push_back(0x07);  // residuals 1, 1 and the end's 1
  EXPECT_EQ(Bytes(table.begin() + static_cast<std::ptrdiff_t>(store_at), table.end() - 28), expected);

  // The FST maps the first block's shortened key and the last key.
  auto map = fst::Map::open(OwnedBytes(Bytes(table.begin() + static_cast<std::ptrdiff_t>(footer.index_offset),
                                             table.begin() + static_cast<std::ptrdiff_t>(store_at))));
  ASSERT_TRUE(map);
  // The separator keeps the counter and raises the first filler letter. It sorts above key 0 and,
  // with counter 2 against 4, still below key 1, so 9 bytes replace 4,008.
  Bytes shortened(keys[0].begin(), keys[0].begin() + 9);
  shortened[8] += 1;
  auto first = map->get(std::span<const std::uint8_t>(shortened));
  // The last block has no next key to be told apart from, so its key is stored whole.
  auto last = map->get(std::span<const std::uint8_t>(keys[1]));
  ASSERT_TRUE(first && last);
  EXPECT_EQ(*first, std::optional<std::uint64_t>(0));
  EXPECT_EQ(*last, std::optional<std::uint64_t>(1));
  EXPECT_EQ(map->len(), 2u);
}

TEST(SSTableIndex, SecondStoreBlockOfOneEntry) {
  const auto keys = testing::keys_for_blocks(129, 13);
  const Bytes table = build_void_table(keys);
  const auto footer = read_footer(table);
  const std::size_t store_at = static_cast<std::size_t>(footer.index_offset + footer.fst_len);
  // Two records of 36 bytes: 128 blocks fill the first, and block 128 opens the second.
  ASSERT_EQ(get_le(table, store_at, 8), 72u);
  const std::size_t second = store_at + 8 + 36;
  const auto blocks = walk_blocks(table);
  ASSERT_EQ(blocks.size(), 129u);
  EXPECT_EQ(get_le(table, second + 8, 8), blocks[128].addr.byte_range.start);
  EXPECT_EQ(get_le(table, second + 16, 8), 128u);
  // A lone block gives no ordinal points to fit, so slope and width take the values for no points,
  // 0 and 1. Its end is still stored as a range residual.
  EXPECT_EQ(get_le(table, second + 28, 4), 0u) << "ordinal slope";
  EXPECT_EQ(table[second + 32], 1) << "ordinal width";
  EXPECT_EQ(get_le(table, second + 34, 2), 0u) << "block_len";

  const auto dict = testing::open_dict<VoidSSTable>(table);
  EXPECT_EQ(dict.sstable_index().get_block(128), blocks[128].addr);
  EXPECT_EQ(dict.sstable_index().locate_with_ord(128), 128u);
  EXPECT_EQ(dict.sstable_index().get_block(129), std::nullopt);
}

// Key sets of exactly `num_blocks` blocks with 1 to 4 keys each: short keys
// first, then one long key that closes the block.
std::vector<Bytes> keys_of_blocks(std::size_t num_blocks, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> keys;
  std::uint64_t counter = 0;
  for (std::size_t b = 0; b < num_blocks; ++b) {
    // Zero to three short keys; the loop runs once more for the long one.
    const std::size_t shorts = rng() % 4;
    for (std::size_t i = 0; i <= shorts; ++i) {
      const bool last = i == shorts;
      // Three short keys hold at most 3 * 808 = 2,424 bytes and leave the block open, while a long
      // one has at least 4,003 and closes it. Changing these ranges can change the block count
      // that the tests assert.
      const std::size_t filler = last ? 3995 + rng() % 400 : 1 + rng() % 800;
      Bytes key;
      counter += 2;
      for (int byte = 7; byte >= 0; --byte) key.push_back(static_cast<std::uint8_t>(counter >> (8 * byte)));
      for (std::size_t j = 0; j < filler; ++j) key.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
      keys.push_back(std::move(key));
    }
  }
  return keys;
}

// A key above every key finds no block through an index; a table without
// one scans its only block and answers the number of keys.
TermOrdHit reference_hit(const std::vector<Bytes>& keys, const Bytes& probe, bool has_index) {
  const auto it = std::lower_bound(keys.begin(), keys.end(), probe);
  const auto pos = static_cast<std::uint64_t>(it - keys.begin());
  // The end is tested first, so the iterator is read only when it points at a key.
  if (it != keys.end() && *it == probe) return TermOrdHit::exact(pos);
  if (it == keys.end()) return TermOrdHit::next(has_index ? UINT64_MAX : keys.size());
  return TermOrdHit::next(pos);
}

// Needs at least one block, and keys whose byte 7 is the even low byte of a counter and that have
// at least one byte after it, or the probes below would land elsewhere.
void check_table(const std::vector<Bytes>& keys, const std::vector<testing::WalkedBlock>& blocks,
                 const Dictionary<VoidSSTable>& dict, const char* label) {
  SCOPED_TRACE(label);
  const SSTableIndex& index = dict.sstable_index();
  EXPECT_EQ(dict.num_terms(), keys.size());
  // Without an index the one block runs to the index offset, end marker
  // included.
  const bool has_index = !std::holds_alternative<SSTableIndexV3Empty>(index.variant());
  std::size_t ordinal = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    BlockAddr expected = blocks[b].addr;
    if (!has_index) expected.byte_range.end += 4;
    ASSERT_EQ(index.get_block(b), expected) << "block " << b;
    for (std::size_t i = 0; i < blocks[b].keys.size(); ++i, ++ordinal) {
      ASSERT_EQ(index.locate_with_ord(ordinal), b) << "ordinal " << ordinal;
    }
  }
  // Left out for a single block, because a table without an index answers any block number with
  // its only block.
  if (blocks.size() >= 2) {
    EXPECT_EQ(index.get_block(blocks.size()), std::nullopt);
  }
  // Ordinals past the end fall to the last block, in both versions.
  EXPECT_EQ(index.locate_with_ord(keys.size() + 10), blocks.size() - 1);

  for (std::size_t i = 0; i < keys.size(); ++i) {
    Bytes between = keys[i];
    between[7] += 1;  // the odd counter between key i and key i + 1
    Bytes extended = keys[i];
    // A key with a zero byte added is the very next byte string after it. For the last key of a
    // block it sorts below the shortened separator, so version 3 searches that block to its end
    // and has to answer with the first ordinal of the next one.
    extended.push_back(0);
    // Loses a filler byte but keeps the counter, so it falls between key i - 1 and key i and gives
    // next(i).
    Bytes cut(keys[i].begin(), keys[i].end() - 1);
    for (const Bytes& probe : {keys[i], between, extended, cut}) {
      auto hit = dict.term_ord_or_next(std::span<const std::uint8_t>(probe));
      ASSERT_TRUE(hit) << hit.error().to_string();
      ASSERT_EQ(*hit, reference_hit(keys, probe, has_index)) << "key " << i;
    }
  }
  for (const Bytes& probe : {Bytes{}, Bytes{0xFF}, Bytes(9, 0xFF)}) {
    auto hit = dict.term_ord_or_next(std::span<const std::uint8_t>(probe));
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, reference_hit(keys, probe, has_index));
  }
}

TEST(SSTableIndex, ExhaustiveLookupsInBothVersions) {
  // 1 has no index in version 3 and 2 is the smallest that does; 127, 128 and 129 lie around the
  // edge of a store record, 300 needs three records, and 20,000 tests version 3 at size.
  for (const std::size_t num_blocks : {1, 2, 127, 128, 129, 300, 20000}) {
    SCOPED_TRACE(num_blocks);
    const auto keys = num_blocks > 1000 ? testing::keys_for_blocks(num_blocks, 17)
                                        : keys_of_blocks(num_blocks, static_cast<std::uint32_t>(num_blocks));
    const Bytes table = build_void_table(keys);
    const auto blocks = walk_blocks(table);
    ASSERT_EQ(blocks.size(), num_blocks);
    check_table(keys, blocks, testing::open_dict<VoidSSTable>(table), "version 3");
    if (num_blocks <= 300) {
      // Even one block gets an index here, so check_table expects the indexed answers from version
      // 2 where version 3 gives those of a table without one.
      check_table(keys, blocks, testing::open_dict<VoidSSTable>(testing::to_v2(table, 50, true)), "version 2");
      check_table(keys, blocks, testing::open_dict<VoidSSTable>(testing::to_v2(table, 7, false)), "version 2, no marker");
    }
  }
}

TEST(SSTableIndex, VersionTwoRestartsPositionAndOrdinalInEveryIndexBlock) {
  const auto keys = keys_of_blocks(9, 5);
  const Bytes table = build_void_table(keys);
  const auto blocks = walk_blocks(table);
  // Nine blocks in groups of 4, 4 and 1. Each group writes its first start and ordinal in full, so
  // a reader that carried the ordinal over would be wrong from block 4 on.
  const auto dict = testing::open_dict<VoidSSTable>(testing::to_v2(table, 4, true));
  const auto* v2 = std::get_if<SSTableIndexV2>(&dict.sstable_index().variant());
  ASSERT_NE(v2, nullptr);
  ASSERT_EQ(v2->blocks().size(), blocks.size());
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    EXPECT_EQ(v2->blocks()[b].block_addr, blocks[b].addr);
    // to_v2 writes the whole last key, so equality holds here; a version 3 separator may be
    // greater than the last key.
    EXPECT_EQ(v2->blocks()[b].last_key_or_greater, blocks[b].keys.back());
  }
}

TEST(SSTableIndex, TablesOfAtMostOneBlockHaveNoIndex) {
  for (const auto& keys : {std::vector<Bytes>{}, std::vector<Bytes>{testing::to_bytes("a"), testing::to_bytes("b")}}) {
    const Bytes table = build_void_table(keys);
    EXPECT_EQ(read_footer(table).fst_len, 0u);
    const auto dict = testing::open_dict<VoidSSTable>(table);
    const auto* empty = std::get_if<SSTableIndexV3Empty>(&dict.sstable_index().variant());
    ASSERT_NE(empty, nullptr);
    // The one block is taken to run from 0 to the index offset, end marker included: [0, 4) for
    // the empty table.
    EXPECT_EQ(empty->block_addr, (BlockAddr{ByteRange{0, read_footer(table).index_offset}, 0}));
    // Its one block answers every number and every key.
    EXPECT_EQ(dict.sstable_index().get_block(5), empty->block_addr);
    // Even a key above all others is sent to block 0, and the scan there decides the answer. This
    // is why such a lookup gives the number of keys and not UINT64_MAX.
    EXPECT_EQ(*dict.sstable_index().locate_with_key(std::span<const std::uint8_t>(Bytes{0xFF})), 0u);
    EXPECT_EQ(dict.sstable_index().locate_with_ord(3), 0u);
  }
}

}  // namespace
}  // namespace tessary::sstable
