// Damaged tables: every truncation is refused, damage to the footer never
// changes an answer, and no damage anywhere gives a crash, an exception or a
// read outside the bytes (run under ASan + UBSan).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "tests/cpp/tessary/sstable/sstable_test_util.h"

namespace tessary::sstable {
namespace {

using testing::Bytes;

struct Exercise {
  std::vector<Bytes> probes;
  std::uint64_t max_block = 0;
  bool full_stream = true;
};

template <class S>
void exercise(Bytes bytes, const Exercise& ex) {
  auto dict = Dictionary<S>::from_bytes(OwnedBytes(std::move(bytes)));
  if (!dict) return;
  if (ex.full_stream) {
    if (auto stream = dict->stream()) {
      while (stream->advance()) {
        (void)stream->key();
        (void)stream->value();
      }
    }
  }
  for (const Bytes& probe : ex.probes) {
    (void)dict->term_ord_or_next(std::span<const std::uint8_t>(probe));
    if (auto stream = dict->range().ge(std::span<const std::uint8_t>(probe)).limit(1).into_stream()) {
      for (int i = 0; i < 3 && stream->advance(); ++i) (void)stream->value();
    }
  }
  for (std::uint64_t b = 0; b <= ex.max_block + 1; ++b) {
    (void)dict->sstable_index().get_block(b);
    (void)dict->sstable_index().locate_with_ord(b * 3);
  }
}

// What a reader sees of a table: absent when it does not open, else the
// streamed keys with their ordinals (and whether the stream ended in an
// error) and the ordinal lookups of `probes` (absent on error).
struct Reading {
  std::vector<std::pair<Bytes, std::uint64_t>> keys;
  bool stream_error = false;
  std::vector<std::optional<std::pair<bool, std::uint64_t>>> ords;
};

template <class S>
std::optional<Reading> read_table(Bytes bytes, const std::vector<Bytes>& probes) {
  auto dict = Dictionary<S>::from_bytes(OwnedBytes(std::move(bytes)));
  if (!dict) return std::nullopt;
  Reading r;
  if (auto stream = dict->stream()) {
    while (stream->advance()) r.keys.emplace_back(Bytes(stream->key().begin(), stream->key().end()), stream->term_ord());
    r.stream_error = stream->error().has_value();
  } else {
    r.stream_error = true;
  }
  for (const Bytes& probe : probes) {
    auto hit = dict->term_ord_or_next(std::span<const std::uint8_t>(probe));
    r.ords.push_back(hit ? std::optional<std::pair<bool, std::uint64_t>>({hit->is_exact(), hit->ord}) : std::nullopt);
  }
  return r;
}

// True when every answer of `damaged` is an error or the clean table's
// answer: a stream that ends in an error yields a prefix of the clean keys.
bool errors_or_clean_answers(const Reading& clean, const Reading& damaged) {
  for (std::size_t i = 0; i < clean.ords.size(); ++i) {
    if (damaged.ords[i] && *damaged.ords[i] != *clean.ords[i]) return false;
  }
  if (!damaged.stream_error) return damaged.keys == clean.keys;
  return damaged.keys.size() <= clean.keys.size() &&
         std::equal(damaged.keys.begin(), damaged.keys.end(), clean.keys.begin());
}

// Flips bytes [from, to) one at a time with several masks, and truncates
// the table to every length in [from, to]: every truncation is refused at
// open (the footer is read from the end).
template <class S>
void sweep(const Bytes& table, std::size_t from, std::size_t to, const Exercise& ex) {
  for (std::size_t pos = from; pos < to && pos < table.size(); ++pos) {
    for (const std::uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
      Bytes damaged = table;
      damaged[pos] ^= mask;
      exercise<S>(std::move(damaged), ex);
    }
  }
  for (std::size_t len = from; len <= to && len < table.size(); ++len) {
    Bytes cut(table.begin(), table.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_FALSE(Dictionary<S>::from_bytes(OwnedBytes(cut)).has_value()) << "cut to " << len;
    exercise<S>(std::move(cut), ex);
  }
}

TEST(SSTableCorruption, OneBlockRangeTable) {
  std::vector<Bytes> keys;
  std::vector<std::uint64_t> sizes;
  for (int i = 0; i < 30; ++i) {
    keys.push_back(testing::to_bytes("column_" + std::to_string(100 + i * 7)));
    sizes.push_back(static_cast<std::uint64_t>(i * 1000 + 3));
  }
  const Bytes table = testing::build_range_table(keys, sizes);
  sweep<RangeSSTable>(table, 0, table.size(), Exercise{keys, 1, true});
}

TEST(SSTableCorruption, IndexedTablesInBothVersions) {
  auto keys = testing::make_keys(40, 200, 3000, 12);
  // A short last key keeps the FST (which holds it whole) small.
  keys.back().resize(12);
  const Bytes table = testing::build_void_table(keys);
  const auto blocks = testing::walk_blocks(table);
  ASSERT_GE(blocks.size(), 5u);
  const Exercise ex{{keys[0], keys[17], keys.back(), Bytes{}, Bytes(9, 0xFF)}, blocks.size(), true};
  for (const Bytes& t : {table, testing::to_v2(table, 2, true)}) {
    const auto index_offset = static_cast<std::size_t>(testing::read_footer(table).index_offset);
    // Block headers and the first key entry of every block.
    for (const auto& block : blocks) {
      const auto start = static_cast<std::size_t>(block.addr.byte_range.start);
      sweep<VoidSSTable>(t, start, start + 12, ex);
    }
    // End marker, the front of the index, the back of the index and the
    // footer, and random damage in between.
    sweep<VoidSSTable>(t, index_offset - 4, index_offset + 96, ex);
    sweep<VoidSSTable>(t, t.size() - 160, t.size(), ex);
    std::mt19937 rng(2);
    for (int i = 0; i < 400; ++i) {
      Bytes damaged = t;
      damaged[index_offset + rng() % (t.size() - index_offset)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      exercise<VoidSSTable>(std::move(damaged), ex);
    }
  }
}

TEST(SSTableCorruption, AddressStoreOfTwoStoreBlocks) {
  const auto keys = testing::keys_for_blocks(130, 4);
  const Bytes table = testing::build_void_table(keys);
  const auto footer = testing::read_footer(table);
  const Exercise ex{{keys[0], keys[64], keys[128], Bytes(9, 0xFF)}, 130, false};
  const auto store_at = static_cast<std::size_t>(footer.index_offset + footer.fst_len);
  sweep<VoidSSTable>(table, store_at, table.size(), ex);
  // Random damage all over the FST.
  std::mt19937 rng(1);
  for (int i = 0; i < 100; ++i) {
    Bytes damaged = table;
    for (int j = 0; j < 3; ++j) {
      damaged[static_cast<std::size_t>(footer.index_offset) + rng() % footer.fst_len] = static_cast<std::uint8_t>(rng());
    }
    exercise<VoidSSTable>(std::move(damaged), ex);
  }
}

// The blocks and the index hold no checksum (the segment's footer covers
// the file), so damage there may change answers; damage to the footer and
// to the end-of-blocks marker never does: it is refused or gives errors
// and otherwise the clean answers.
TEST(SSTableCorruption, FooterAndEndMarkerDamageNeverChangesAnAnswer) {
  auto keys = testing::make_keys(40, 200, 3000, 12);
  keys.back().resize(12);
  const Bytes table = testing::build_void_table(keys);
  const std::vector<Bytes> probes{keys[0], keys[17], keys.back(), Bytes{}, Bytes(9, 0xFF)};
  const auto clean = read_table<VoidSSTable>(table, probes);
  ASSERT_TRUE(clean.has_value());
  ASSERT_EQ(clean->keys.size(), keys.size());
  const auto index_offset = static_cast<std::size_t>(testing::read_footer(table).index_offset);
  std::vector<std::size_t> positions;
  for (std::size_t pos = index_offset - 4; pos < index_offset; ++pos) positions.push_back(pos);
  for (std::size_t pos = table.size() - 28; pos < table.size(); ++pos) positions.push_back(pos);
  for (const std::size_t pos : positions) {
    for (const std::uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
      Bytes damaged = table;
      damaged[pos] ^= mask;
      const auto got = read_table<VoidSSTable>(std::move(damaged), probes);
      if (got.has_value()) {
        EXPECT_TRUE(errors_or_clean_answers(*clean, *got)) << "byte " << pos << " mask " << +mask;
      }
    }
  }
}

}  // namespace
}  // namespace tessary::sstable
