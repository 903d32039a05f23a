// The `BlockwiseLinear` value codec: values reduced to (v - min_value) / gcd,
// cut into blocks of 512, one line fitted per block, and each value stored
// as its residual above its block's line at the block's width. The
// residuals of all blocks form one bit stream; the per-block lines and
// widths follow it, then their byte length as a u32, so a reader finds them
// from the end (byte layout: docs/format/tessary_column_values.md).
//
// A full block of width b takes exactly 64 * b bytes, so block j starts at
// byte 64 * (b_0 + ... + b_(j-1)); the reader computes the offsets once.
//
// Thread safety: the reader is immutable and may be used from any thread;
// the estimator belongs to one writer.
//
// Errors: `BlockwiseLinearCodec::load` returns the statistics' and VInt
// errors; UnexpectedEof "failed to fill whole buffer" when the metadata
// length or a block's width byte is missing; InvalidData when the metadata
// length exceeds the bytes before it, a width is outside 0..56 and 64, or
// the residuals are shorter than the blocks need.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessary/bitpacker/bit_unpacker.h"
#include "tessary/columnar/codec.h"
#include "tessary/columnar/column_values.h"
#include "tessary/columnar/line.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::columnar {

inline constexpr std::uint32_t BLOCKWISE_LINEAR_BLOCK_LEN = 512;

struct Block {
  Line line;
  BitUnpacker bit_unpacker;
  std::size_t data_start_offset = 0;
};

class BlockwiseLinearReader final : public ColumnValuesDefaults<BlockwiseLinearReader, std::uint64_t> {
 public:
  // Precondition: `blocks` is not empty and every block's residuals lie
  // within `data` (what `load` checks).
  BlockwiseLinearReader(std::vector<Block> blocks, OwnedBytes data, ColumnStats stats) noexcept
      : blocks_(std::move(blocks)), data_(std::move(data)), stats_(stats), last_block_(blocks_.size() - 1) {}

  [[nodiscard]] std::uint64_t get_val(std::uint32_t row) const override {
    // A row past the column is read from the last block: a wrong value for a
    // caller error, but never a read outside the payload.
    const Block& block = blocks_[std::min<std::size_t>(row >> 9, last_block_)];
    const std::uint32_t in_block = row & (BLOCKWISE_LINEAR_BLOCK_LEN - 1);
    const std::uint64_t residual =
        block.bit_unpacker.get(in_block, data_.as_slice().subspan(block.data_start_offset));
    return (block.line.eval(in_block) + residual) * stats_.gcd + stats_.min_value;
  }
  [[nodiscard]] std::uint64_t min_value() const override { return stats_.min_value; }
  [[nodiscard]] std::uint64_t max_value() const override { return stats_.max_value; }
  [[nodiscard]] std::uint32_t num_vals() const override { return stats_.num_rows; }

  [[nodiscard]] const ColumnStats& stats() const noexcept { return stats_; }

 private:
  // One entry per block; an empty column keeps one block of width 0 here so
  // that `get_val` needs no emptiness test.
  std::vector<Block> blocks_;
  OwnedBytes data_;
  ColumnStats stats_;
  std::size_t last_block_;
};

class BlockwiseLinearEstimator final : public ColumnCodecEstimator {
 public:
  using ColumnCodecEstimator::collect;
  BlockwiseLinearEstimator() { block_.reserve(BLOCKWISE_LINEAR_BLOCK_LEN); }

  void collect(std::span<const std::uint64_t> values) override;
  void finalize() override;
  [[nodiscard]] std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override;
  [[nodiscard]] IoResult<void> serialize(const ColumnStats& stats, ValueCursor<std::uint64_t>& values,
                                         Write& output) const override;

 private:
  void flush_block_estimate();

  std::vector<std::uint64_t> block_;
  std::uint64_t values_num_bytes_ = 0;
  std::uint64_t meta_num_bytes_ = 0;
};

struct BlockwiseLinearCodec {
  // Opens the payload that follows the code byte; the bytes must end where
  // the payload ends.
  [[nodiscard]] static IoResult<BlockwiseLinearReader> load(OwnedBytes bytes);
};

}  // namespace tessary::columnar
