// The values a sorted-string table stores beside its keys, and their
// per-block encodings (layout: docs/format/sstable.md).
//
// Each table flavour pairs a `ValueWriter` with a `ValueReader`:
//   ValueWriter: `write(value)` records the value of the key just inserted;
//                `serialize_block(out)` appends the block's value bytes and
//                empties the writer for the next block.
//   ValueReader: `load(block)` decodes the value bytes at the front of a
//                block's content and returns how many it consumed;
//                `has_value(i)` tells whether key i of the block has a value;
//                `value(i)` is that value (requires `has_value(i)`).
//
// Errors: `load` returns an InvalidData I/O error for value bytes that do
// not decode (a varint past the block's end, more entries than bytes, an
// offset beyond 2^64). A `RangeValueWriter` given a range that does not
// start where the block's previous range ended, or that ends before it
// starts, is a caller bug: it throws `quorvex::InvariantViolation`.
//
// Thread safety: plain values, one thread each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "tessary/common/writer.h"

namespace tessary::sstable {

// A byte range start..end, end excluded.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Where one table block lies (its length field, flag and content) and the
// ordinal of its first key.
struct BlockAddr {
  ByteRange byte_range;
  std::uint64_t first_ordinal = 0;
  friend bool operator==(const BlockAddr&, const BlockAddr&) = default;
};

// An InvalidData I/O error "corrupted sstable block: {what}".
[[nodiscard]] IoError block_corruption(std::string_view what);

// No value at all: `VoidSSTable`.
using VoidValue = std::monostate;

class VoidValueWriter {
 public:
  void write(const VoidValue&) {}
  void serialize_block(std::vector<std::uint8_t>&) {}
};

class VoidValueReader {
 public:
  using Value = VoidValue;
  [[nodiscard]] IoResult<std::size_t> load(std::span<const std::uint8_t>) { return std::size_t{0}; }
  [[nodiscard]] bool has_value(std::size_t) const { return true; }
  [[nodiscard]] const VoidValue& value(std::size_t) const { return value_; }

 private:
  VoidValue value_;
};

// Contiguous byte ranges: `RangeSSTable`. A block of n keys stores n + 1
// offsets, the first absolute and the rest as differences.
class RangeValueWriter {
 public:
  void write(const ByteRange& range);
  void serialize_block(std::vector<std::uint8_t>& out);

 private:
  std::vector<std::uint64_t> vals_;
};

class RangeValueReader {
 public:
  using Value = ByteRange;
  [[nodiscard]] IoResult<std::size_t> load(std::span<const std::uint8_t> block);
  [[nodiscard]] bool has_value(std::size_t i) const { return i < vals_.size(); }
  [[nodiscard]] const ByteRange& value(std::size_t i) const { return vals_[i]; }

 private:
  std::vector<ByteRange> vals_;
};

// Block addresses, the values of a version 2 index (read only): varint n,
// varint start of the first block, then per entry the varint byte length of
// its block and the varint difference of its first ordinal from the
// previous entry's (the first one from 0).
class BlockAddrValueReader {
 public:
  using Value = BlockAddr;
  [[nodiscard]] IoResult<std::size_t> load(std::span<const std::uint8_t> block);
  [[nodiscard]] bool has_value(std::size_t i) const { return i < vals_.size(); }
  [[nodiscard]] const BlockAddr& value(std::size_t i) const { return vals_[i]; }

 private:
  std::vector<BlockAddr> vals_;
};

}  // namespace tessary::sstable
