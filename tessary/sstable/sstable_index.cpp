/*
 * Finds the block that may hold a key or an ordinal, and the address of a block by its id. Version
 * 2 bisects a vector of decoded last keys; version 3 asks an FST for the id and an address store
 * for the address; a table without an FST has one fixed block. `SSTableIndex` passes each call to
 * the form it holds, and the ids its locate methods return are what `get_block` takes.
 */
#include "tessary/sstable/sstable_index.h"

#include <algorithm>

#include "src/common/invariant.h"
#include "tessary/sstable/delta.h"

namespace tessary::sstable {

IoError sstable_corruption() { return IoError(IoErrorKind::InvalidData, "SSTable corruption"); }

IoError fst_error_to_io_error(const fst::Error& error) {
  if (error.kind() == fst::Error::Kind::Io && error.io_error()) return *error.io_error();
  return IoError(IoErrorKind::Other, error.to_string());
}

// Replaces `left` by a key that is no smaller and no longer, yet still below `right`: "alpha"
// before "beta" becomes "am". It stays as it is when it is a prefix of `right`, or when no byte
// after the first differing one can be raised.
void find_shorter_str_in_between(std::vector<std::uint8_t>& left, std::span<const std::uint8_t> right) {
  quorvex::check_invariant(fst::compare_keys(left, right) < 0, "assertion failed: &left[..] < right");
  const auto mismatch = std::mismatch(left.begin(), left.end(), right.begin(), right.end());
  const auto common = static_cast<std::size_t>(mismatch.first - left.begin());
  if (common >= left.size()) return;
  // The byte at `common` stays, so the result stays below `right`.
  for (std::size_t pos = common + 1; pos < left.size(); ++pos) {
    // 0xFF has no larger byte value, so it is kept and the next byte is tried.
    if (left[pos] != 0xFF) {
      left[pos] += 1;
      left.resize(pos + 1);
      return;
    }
  }
}

quorvex::Result<SSTableIndexV2, SSTableDataCorruption> SSTableIndexV2::load(OwnedBytes bytes,
                                                                             std::size_t max_key_bytes) {
  SSTableIndexV2 index;
  DeltaReader<BlockAddrValueReader> reader(std::move(bytes));
  std::vector<std::uint8_t> key;
  std::size_t key_bytes = 0;
  while (true) {
    auto advanced = reader.advance();
    if (!advanced) return quorvex::make_error(SSTableDataCorruption{});
    if (!*advanced) break;
    // The bytes shared with the previous key are still in `key`, so it is cut to them and extended
    // by the suffix.
    key.resize(reader.common_prefix_len());
    key.insert(key.end(), reader.suffix().begin(), reader.suffix().end());
    // Shared prefixes let a small index expand into many long keys, so their total is capped. The
    // subtraction cannot wrap, since `key_bytes` never exceeds the cap.
    if (key.size() > max_key_bytes - key_bytes) return quorvex::make_error(SSTableDataCorruption{});
    key_bytes += key.size();
    index.blocks_.push_back(BlockMeta{key, reader.value()});
  }
  return index;
}

std::optional<std::uint64_t> SSTableIndexV2::locate_with_key(std::span<const std::uint8_t> key) const {
  // The first block whose last key is not below `key`: with last keys f, m and t, both g and m
  // give block 1, and z gives none.
  const auto it = std::partition_point(blocks_.begin(), blocks_.end(), [&](const BlockMeta& block) {
    return fst::compare_keys(block.last_key_or_greater, key) < 0;
  });
  if (it == blocks_.end()) return std::nullopt;
  return static_cast<std::uint64_t>(it - blocks_.begin());
}

std::optional<BlockAddr> SSTableIndexV2::get_block(std::uint64_t block_id) const {
  if (block_id >= blocks_.size()) return std::nullopt;
  return blocks_[static_cast<std::size_t>(block_id)].block_addr;
}

std::uint64_t SSTableIndexV2::locate_with_ord(std::uint64_t ord) const {
  // First block whose first ordinal is above `ord`; the block before it.
  const auto it = std::partition_point(blocks_.begin(), blocks_.end(),
                                       [&](const BlockMeta& block) { return block.block_addr.first_ordinal <= ord; });
  const auto pos = static_cast<std::uint64_t>(it - blocks_.begin());
  // First ordinals 0, 100 and 200 with `ord` 150 give pos 2, hence block 1. An ordinal past the
  // end gives the last block.
  return pos == 0 ? 0 : pos - 1;
}

quorvex::Result<SSTableIndexV3, SSTableDataCorruption> SSTableIndexV3::load(OwnedBytes bytes, std::uint64_t fst_len) {
  if (fst_len > bytes.len()) return quorvex::make_error(SSTableDataCorruption{});
  auto [fst_bytes, rest] = bytes.split(static_cast<std::size_t>(fst_len));
  auto map = fst::Map::open(std::move(fst_bytes));
  if (!map) return quorvex::make_error(SSTableDataCorruption{});
  auto meta_len = rest.read_u64();
  if (!meta_len || *meta_len > rest.len()) return quorvex::make_error(SSTableDataCorruption{});
  auto [block_meta_bytes, addr_bytes] = rest.split(static_cast<std::size_t>(*meta_len));
  auto store = BlockAddrStore::open(std::move(block_meta_bytes), std::move(addr_bytes));
  if (!store) return quorvex::make_error(SSTableDataCorruption{});
  return SSTableIndexV3(std::move(*map), std::move(*store));
}

IoResult<std::optional<std::uint64_t>> SSTableIndexV3::locate_with_key(std::span<const std::uint8_t> key) const {
  auto stream = fst_index_.range().ge(key).into_stream();
  const auto item = stream.next();
  if (!item) {
    // A damaged FST also ends the stream, so it must be told apart from a key past the last block.
    if (stream.corrupted()) return quorvex::make_error(sstable_corruption());
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>(item->output.value());
}

IoResult<std::optional<std::uint64_t>> SSTableIndex::locate_with_key(std::span<const std::uint8_t> key) const {
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&v_)) return v3->locate_with_key(key);
  if (const auto* v2 = std::get_if<SSTableIndexV2>(&v_)) return v2->locate_with_key(key);
  return std::optional<std::uint64_t>(0);
}

std::optional<BlockAddr> SSTableIndex::get_block(std::uint64_t block_id) const {
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&v_)) return v3->get_block(block_id);
  if (const auto* v2 = std::get_if<SSTableIndexV2>(&v_)) return v2->get_block(block_id);
  // The id is ignored here, so a caller cannot detect the end of the table by asking for a higher
  // one.
  return std::get<SSTableIndexV3Empty>(v_).block_addr;
}

IoResult<std::optional<BlockAddr>> SSTableIndex::get_block_with_key(std::span<const std::uint8_t> key) const {
  ASSIGN_OR_RETURN(const auto block_id, locate_with_key(key));
  if (!block_id) return std::optional<BlockAddr>();
  return get_block(*block_id);
}

std::uint64_t SSTableIndex::locate_with_ord(std::uint64_t ord) const {
  if (const auto* v3 = std::get_if<SSTableIndexV3>(&v_)) return v3->locate_with_ord(ord);
  if (const auto* v2 = std::get_if<SSTableIndexV2>(&v_)) return v2->locate_with_ord(ord);
  return 0;
}

}  // namespace tessary::sstable
