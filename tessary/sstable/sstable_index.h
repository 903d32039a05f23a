// The index of a sorted-string table: which block may hold a key and where
// every block lies (layout: docs/format/sstable.md).
//
// Version 3, the only one written, is an FST from each block's last key (or
// a shorter key between it and the next block's first key) to the block's
// number, followed by a `BlockAddrStore`. Version 2 is read only: a small
// table of its own whose values are block addresses. A table of fewer than
// two blocks has no index and reads as `SSTableIndexV3Empty`.
//
// Errors: loading fails with `SSTableDataCorruption` when the bytes cannot
// be decoded (the dictionary reports it as the InvalidData I/O error
// "SSTable corruption"). `locate_with_key` of version 3 walks the FST and
// reports a damaged FST the same way; the other lookups cannot fail.
// `serialize` returns the output's I/O error, or the FST builder's error
// through `fst_error_to_io_error`. `find_shorter_str_in_between` throws
// `quorvex::InvariantViolation` "assertion failed: &left[..] < right" when
// its keys are not in order (a caller bug).
//
// Thread safety: the builder belongs to one thread; loaded indexes are
// immutable and shared between threads without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "src/common/result.h"
#include "tessary/common/writer.h"
#include "tessary/fst/fst.h"
#include "tessary/ownedbytes/owned_bytes.h"
#include "tessary/sstable/block_addr_store.h"
#include "tessary/sstable/value.h"

namespace tessary::sstable {

// The index bytes could not be decoded.
struct SSTableDataCorruption {};

// The InvalidData I/O error "SSTable corruption".
[[nodiscard]] IoError sstable_corruption();

// An FST error wrapping an I/O error gives that error; any other is wrapped
// whole in an I/O error of kind Other with the FST error's text.
[[nodiscard]] IoError fst_error_to_io_error(const fst::Error& error);

struct BlockMeta {
  // At least the block's last key and below the next block's first key.
  std::vector<std::uint8_t> last_key_or_greater;
  BlockAddr block_addr;
  friend bool operator==(const BlockMeta&, const BlockMeta&) = default;
};

// Shortens `left` so that it stays at least its old value and below
// `right`: behind their common prefix and the first differing byte, the
// first byte that is not 0xFF is increased and the key cut behind it.
// Requires left < right.
void find_shorter_str_in_between(std::vector<std::uint8_t>& left, std::span<const std::uint8_t> right);

class SSTableIndexBuilder {
 public:
  void add_block(std::span<const std::uint8_t> last_key, ByteRange byte_range, std::uint64_t first_ordinal) {
    blocks_.push_back(BlockMeta{{last_key.begin(), last_key.end()}, BlockAddr{byte_range, first_ordinal}});
  }
  // Shortens the last recorded block's key against the next block's first
  // key; nothing when no block is recorded.
  void shorten_last_block_key_given_next_key(std::span<const std::uint8_t> next_key) {
    if (!blocks_.empty()) find_shorter_str_in_between(blocks_.back().last_key_or_greater, next_key);
  }
  [[nodiscard]] const std::vector<BlockMeta>& blocks() const { return blocks_; }

  // Writes the version 3 index to `out` and returns its FST length; writes
  // nothing and returns 0 for fewer than 2 blocks. `Out` offers
  // `write_all(span) -> IoResult<void>`, `flush()` and `count()`.
  template <class Out>
  [[nodiscard]] IoResult<std::uint64_t> serialize(Out& out) const;

 private:
  std::vector<BlockMeta> blocks_;
};

// Version 2 (read only): every block's meta in a list.
class SSTableIndexV2 {
 public:
  // Decodes the index blocks at `bytes` (up to an end marker or the end).
  // The keys are rebuilt whole; their total length is refused above
  // `max_key_bytes`. A block's last key is never longer than the block, so
  // a table's index keys together never exceed the table's block bytes;
  // the cap keeps crafted entries that repeat a long prefix from
  // multiplying memory.
  [[nodiscard]] static quorvex::Result<SSTableIndexV2, SSTableDataCorruption> load(
      OwnedBytes bytes, std::size_t max_key_bytes = SIZE_MAX);

  [[nodiscard]] std::optional<std::uint64_t> locate_with_key(std::span<const std::uint8_t> key) const;
  [[nodiscard]] std::optional<BlockAddr> get_block(std::uint64_t block_id) const;
  [[nodiscard]] std::uint64_t locate_with_ord(std::uint64_t ord) const;
  [[nodiscard]] const std::vector<BlockMeta>& blocks() const { return blocks_; }

 private:
  std::vector<BlockMeta> blocks_;
};

class SSTableIndexV3 {
 public:
  // `bytes` holds the FST (its first `fst_len` bytes), u64 M, M bytes of
  // records and the address bits.
  [[nodiscard]] static quorvex::Result<SSTableIndexV3, SSTableDataCorruption> load(OwnedBytes bytes,
                                                                                   std::uint64_t fst_len);

  [[nodiscard]] IoResult<std::optional<std::uint64_t>> locate_with_key(std::span<const std::uint8_t> key) const;
  [[nodiscard]] std::optional<BlockAddr> get_block(std::uint64_t block_id) const { return store_.get(block_id); }
  [[nodiscard]] std::uint64_t locate_with_ord(std::uint64_t ord) const { return store_.binary_search_ord(ord); }
  [[nodiscard]] const BlockAddrStore& block_addr_store() const { return store_; }

 private:
  SSTableIndexV3(fst::Map fst_index, BlockAddrStore store) : fst_index_(std::move(fst_index)), store_(std::move(store)) {}

  fst::Map fst_index_;
  BlockAddrStore store_;
};

// A table of at most one block: the block covers the whole table.
struct SSTableIndexV3Empty {
  BlockAddr block_addr;
};

class SSTableIndex {
 public:
  using Variant = std::variant<SSTableIndexV2, SSTableIndexV3, SSTableIndexV3Empty>;

  SSTableIndex(Variant v) : v_(std::move(v)) {}  // NOLINT: each version converts

  // The first block whose stored key is at least `key`; none when `key` is
  // above every stored key.
  [[nodiscard]] IoResult<std::optional<std::uint64_t>> locate_with_key(std::span<const std::uint8_t> key) const;
  [[nodiscard]] std::optional<BlockAddr> get_block(std::uint64_t block_id) const;
  // `locate_with_key`, then `get_block`.
  [[nodiscard]] IoResult<std::optional<BlockAddr>> get_block_with_key(std::span<const std::uint8_t> key) const;
  // The last block whose first ordinal is at most `ord`.
  [[nodiscard]] std::uint64_t locate_with_ord(std::uint64_t ord) const;

  [[nodiscard]] const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

template <class Out>
IoResult<std::uint64_t> SSTableIndexBuilder::serialize(Out& out) const {
  if (blocks_.size() < 2) return std::uint64_t{0};
  const std::uint64_t start = out.count();
  {
    auto created = fst::MapBuilder<fst::SinkRef<Out>>::create(fst::SinkRef<Out>(out));
    if (!created) return quorvex::make_error(fst_error_to_io_error(created.error()));
    auto builder = std::move(*created);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      auto inserted = builder.insert(std::span<const std::uint8_t>(blocks_[i].last_key_or_greater), i);
      if (!inserted) return quorvex::make_error(fst_error_to_io_error(inserted.error()));
    }
    auto finished = std::move(builder).into_inner();
    if (!finished) return quorvex::make_error(fst_error_to_io_error(finished.error()));
  }
  const std::uint64_t fst_len = out.count() - start;
  BlockAddrStoreWriter store;
  for (const BlockMeta& block : blocks_) store.write_block_meta(block.block_addr);
  std::vector<std::uint8_t> store_bytes;
  store.serialize(store_bytes);
  TRY(out.write_all(store_bytes));
  return fst_len;
}

}  // namespace tessary::sstable
