// Helpers of the sorted-string table tests: building tables, an
// independent walk over a table's blocks, key sets of a chosen block count,
// and a version 2 encoder that turns a written table into a version 2 one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/sstable/dictionary.h"

namespace tessary::sstable::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline void put_le(Bytes& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::uint64_t get_le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
  return v;
}

inline Bytes build_void_table(const std::vector<Bytes>& keys) {
  auto writer = Dictionary<VoidSSTable>::builder(VecSink());
  for (const Bytes& key : keys) EXPECT_TRUE(writer.insert(std::span<const std::uint8_t>(key)));
  auto out = std::move(writer).finish();
  EXPECT_TRUE(out);
  return out ? out->take() : Bytes();
}

// Ranges laid end to end: key i gets [sum of earlier sizes, + size i).
inline Bytes build_range_table(const std::vector<Bytes>& keys, const std::vector<std::uint64_t>& sizes) {
  auto writer = Dictionary<RangeSSTable>::builder(VecSink());
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(writer.insert(std::span<const std::uint8_t>(keys[i]), ByteRange{offset, offset + sizes[i]}));
    offset += sizes[i];
  }
  auto out = std::move(writer).finish();
  EXPECT_TRUE(out);
  return out ? out->take() : Bytes();
}

struct Footer {
  std::uint64_t fst_len = 0;
  std::uint64_t index_offset = 0;
  std::uint64_t num_terms = 0;
  std::uint32_t version = 0;
};

inline Footer read_footer(const Bytes& table) {
  const std::size_t n = table.size();
  return Footer{get_le(table, n - 28, 8), get_le(table, n - 20, 8), get_le(table, n - 12, 8),
                static_cast<std::uint32_t>(get_le(table, n - 4, 4))};
}

struct WalkedBlock {
  BlockAddr addr;
  std::vector<Bytes> keys;
};

// Walks the blocks from offset 0 by their length fields (independently of
// the index) and decodes each block's keys on its own, its values with `VR`.
template <class VR = VoidValueReader>
std::vector<WalkedBlock> walk_blocks(const Bytes& table) {
  std::vector<WalkedBlock> blocks;
  std::size_t pos = 0;
  std::uint64_t ordinal = 0;
  while (true) {
    const auto len = static_cast<std::size_t>(get_le(table, pos, 4));
    if (len < 2) break;
    WalkedBlock block;
    block.addr = BlockAddr{ByteRange{pos, pos + 4 + len}, ordinal};
    Bytes one(table.begin() + static_cast<std::ptrdiff_t>(pos),
              table.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
    DeltaReader<VR> reader{OwnedBytes(std::move(one))};
    Bytes key;
    while (true) {
      auto more = reader.advance();
      EXPECT_TRUE(more);
      if (!more || !*more) break;
      key.resize(reader.common_prefix_len());
      key.insert(key.end(), reader.suffix().begin(), reader.suffix().end());
      block.keys.push_back(key);
    }
    ordinal += block.keys.size();
    blocks.push_back(std::move(block));
    pos += 4 + len;
  }
  return blocks;
}

// Sorted distinct keys: an 8-byte big-endian counter in steps of 2 (so
// that a key between two neighbours exists) and a filler of a random length
// in [min_len, max_len].
inline std::vector<Bytes> make_keys(std::size_t count, std::size_t min_len, std::size_t max_len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> len_dist(min_len, max_len);
  std::vector<Bytes> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Bytes key;
    const std::uint64_t counter = 2 * i + 2;
    for (int b = 7; b >= 0; --b) key.push_back(static_cast<std::uint8_t>(counter >> (8 * b)));
    const std::size_t len = len_dist(rng);
    // Six letters from each draw: the generator, not the code under test,
    // was most of the time of the large tables under the sanitizers.
    std::uint32_t bits = 0;
    for (std::size_t j = 0; j < len; ++j) {
      if (j % 6 == 0) bits = static_cast<std::uint32_t>(rng());
      key.push_back(static_cast<std::uint8_t>('a' + (bits & 31) % 26));
      bits >>= 5;
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

// Keys whose table has about `blocks` blocks: one long key per block.
inline std::vector<Bytes> keys_for_blocks(std::size_t blocks, std::uint32_t seed) {
  return make_keys(blocks, 3990, 4400, seed);
}

// Rewrites a version 3 table as version 2: the same blocks, then an index
// of `IndexSSTable` blocks holding `entries_per_index_block` entries each
// (key: the block's last key; value: its address), optionally ended by the
// end marker, then the 20-byte footer with version 2.
inline Bytes to_v2(const Bytes& v3_table, std::size_t entries_per_index_block, bool end_marker) {
  const Footer footer = read_footer(v3_table);
  const std::vector<WalkedBlock> blocks = walk_blocks(v3_table);
  Bytes out(v3_table.begin(), v3_table.begin() + static_cast<std::ptrdiff_t>(footer.index_offset));
  for (std::size_t first = 0; first < blocks.size(); first += entries_per_index_block) {
    const std::size_t last = std::min(blocks.size(), first + entries_per_index_block);
    Bytes values;
    write_varint(last - first, values);
    write_varint(blocks[first].addr.byte_range.start, values);
    std::uint64_t previous_ord = 0;
    Bytes keys;
    Bytes previous_key;
    for (std::size_t i = first; i < last; ++i) {
      const BlockAddr& addr = blocks[i].addr;
      write_varint(addr.byte_range.end - addr.byte_range.start, values);
      write_varint(addr.first_ordinal - previous_ord, values);
      previous_ord = addr.first_ordinal;
      const Bytes& key = blocks[i].keys.back();
      const auto mismatch = std::mismatch(previous_key.begin(), previous_key.end(), key.begin(), key.end());
      const auto keep = static_cast<std::size_t>(mismatch.first - previous_key.begin());
      append_key_entry(keys, keep, std::span<const std::uint8_t>(key).subspan(keep));
      previous_key = key;
    }
    put_le(out, 1 + values.size() + keys.size(), 4);
    out.push_back(0);
    out.insert(out.end(), values.begin(), values.end());
    out.insert(out.end(), keys.begin(), keys.end());
  }
  if (end_marker) put_le(out, 0, 4);
  put_le(out, footer.index_offset, 8);
  put_le(out, footer.num_terms, 8);
  put_le(out, 2, 4);
  return out;
}

template <class S>
inline Dictionary<S> open_dict(const Bytes& table) {
  auto dict = Dictionary<S>::from_bytes(OwnedBytes(Bytes(table)));
  EXPECT_TRUE(dict) << (dict ? "" : dict.error().to_string());
  if (!dict) return std::move(*Dictionary<S>::from_bytes(OwnedBytes(build_void_table({}))));
  return std::move(*dict);
}

// All keys of a stream with their ordinals; fails the test on a stream error.
template <class S>
inline std::vector<std::pair<Bytes, std::uint64_t>> collect(Streamer<S> streamer) {
  std::vector<std::pair<Bytes, std::uint64_t>> out;
  while (streamer.advance()) out.emplace_back(Bytes(streamer.key().begin(), streamer.key().end()), streamer.term_ord());
  EXPECT_FALSE(streamer.error().has_value()) << streamer.error()->to_string();
  return out;
}

}  // namespace tessary::sstable::testing
