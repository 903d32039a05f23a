// The compact store of block addresses inside a version 3 sorted-string
// table index (layout: docs/format/sstable.md).
//
// Table blocks are grouped 128 to a store block. A store block keeps its
// first entry's address whole in a 36-byte metadata record and every other
// entry as the residual of two lines fitted through it, one for the byte
// position and one for the first ordinal, so a lookup reads one record and at
// most three fixed-width bit fields.
//
// Errors: `BlockAddrStore::open` refuses metadata whose length is not a
// multiple of 36, a record whose bit offset lies beyond the address bits, a
// width outside 1..56 or an entry count above 128: the store could not be
// read. After that, lookups never read outside the bytes; an entry whose
// bits are missing is none.
//
// Thread safety: the writer belongs to one thread; an opened store is
// immutable and may be read from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tessary/ownedbytes/owned_bytes.h"
#include "tessary/sstable/value.h"

namespace tessary::sstable {

inline constexpr std::size_t STORE_BLOCK_LEN = 128;
inline constexpr std::size_t BLOCK_META_NUM_BYTES = 36;

// The first key's place of a store block.
struct BlockStartAddr {
  std::uint64_t first_ordinal = 0;
  std::uint64_t byte_range_start = 0;
};

// One decoded metadata record.
struct BlockAddrBlockMetadata {
  std::uint64_t offset = 0;
  BlockStartAddr ref_block_addr;
  std::uint32_t range_start_slope = 0;
  std::uint32_t first_ordinal_slope = 0;
  std::uint8_t range_start_nbits = 0;
  std::uint8_t first_ordinal_nbits = 0;
  std::uint16_t block_len = 0;
  std::int64_t range_shift = 0;
  std::int64_t ordinal_shift = 0;
};

// A line through the origin fitted to the points (i, v) and the width that
// holds every point's residual v - slope * i + 2^(width - 1).
struct SlopeFit {
  std::uint32_t slope = 0;
  std::uint8_t num_bits = 0;
};
[[nodiscard]] SlopeFit find_best_slope(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& points);

class BlockAddrStoreWriter {
 public:
  BlockAddrStoreWriter() { block_addrs_.reserve(STORE_BLOCK_LEN); }

  // Collects one block address; writes a store block when 128 are collected.
  void write_block_meta(const BlockAddr& addr);
  // Writes the store block being collected, if any.
  void flush_block();
  // u64 length of the records, the records, the address bits. Flushes first.
  void serialize(std::vector<std::uint8_t>& out);

 private:
  std::vector<std::uint8_t> buffer_block_metas_;
  std::vector<std::uint8_t> buffer_addrs_;
  std::vector<BlockAddr> block_addrs_;
};

class BlockAddrStore {
 public:
  BlockAddrStore() = default;
  // Checks every record against the address bits; none when they cannot be
  // read (see the header comment).
  [[nodiscard]] static std::optional<BlockAddrStore> open(OwnedBytes block_meta_bytes, OwnedBytes addr_bytes);

  [[nodiscard]] std::size_t num_store_blocks() const { return block_meta_bytes_.len() / BLOCK_META_NUM_BYTES; }
  // The address of table block `block_id`, or none past the last block.
  [[nodiscard]] std::optional<BlockAddr> get(std::uint64_t block_id) const;
  // The last table block whose first ordinal is at most `ord` (block 0 when
  // none is).
  [[nodiscard]] std::uint64_t binary_search_ord(std::uint64_t ord) const;
  // Record `store_block`. Requires store_block < num_store_blocks().
  [[nodiscard]] BlockAddrBlockMetadata block_meta(std::size_t store_block) const;

 private:
  BlockAddrStore(OwnedBytes block_meta_bytes, OwnedBytes addr_bytes)
      : block_meta_bytes_(std::move(block_meta_bytes)), addr_bytes_(std::move(addr_bytes)) {}

  OwnedBytes block_meta_bytes_;
  OwnedBytes addr_bytes_;
};

}  // namespace tessary::sstable
