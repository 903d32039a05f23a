// Byte layout: docs/format/tessary_column_values.md.
#include "tessary/columnar/blockwise_linear.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "src/common/saturating_cast.h"
#include "tessary/bitpacker/bitpacker.h"

namespace tessary::columnar {

namespace {

// The smallest metadata record: a one-byte slope, a one-byte intercept and
// the width byte.
constexpr std::uint64_t MIN_BLOCK_RECORD_LEN = 3;

}  // namespace

// Regroups the incoming values into blocks of 512 whatever the batch sizes, since each line is
// fitted to exactly one block. Two calls of 300 values take 300, then 212 to complete and measure
// a block, and leave 88 buffered.
void BlockwiseLinearEstimator::collect(std::span<const std::uint64_t> values) {
  while (!values.empty()) {
    const std::size_t take = std::min(values.size(), BLOCKWISE_LINEAR_BLOCK_LEN - block_.size());
    block_.insert(block_.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(take));
    values = values.subspan(take);
    if (block_.size() == BLOCKWISE_LINEAR_BLOCK_LEN) {
      flush_block_estimate();
      block_.clear();
    }
  }
}

// Counts the last, short block, which `collect` leaves in the buffer. When the values ended on a
// block boundary the buffer is empty and nothing is added.
void BlockwiseLinearEstimator::finalize() {
  flush_block_estimate();
  block_.clear();
}

// Adds the cost of the buffered block to the running totals: its residuals at the width of the
// largest one, plus its line and one width byte. It leaves the buffer alone, so callers clear it
// afterwards.
void BlockwiseLinearEstimator::flush_block_estimate() {
  if (block_.empty()) return;
  std::uint64_t max_residual = 0;
  const Line line = Line::train(block_, max_residual);
  const std::uint8_t num_bits = compute_num_bits(max_residual);
  values_num_bytes_ += codec_detail::packed_len(block_.size(), num_bits);
  meta_num_bytes_ += 1 + line.num_bytes();
}

std::optional<std::uint64_t> BlockwiseLinearEstimator::estimate(const ColumnStats& stats) const {
  // The 4 is the metadata length that ends the payload.
  const std::uint64_t base = stats.num_bytes() + meta_num_bytes_ + values_num_bytes_ + 4;
  // The estimate sees the values before the division by gcd; a gcd of
  // 2^k saves about k bits per value, credited in single precision.
  std::uint64_t saving = 0;
  if (stats.gcd >= 2) {
    const float rows = static_cast<float>(stats.num_rows);
    // For 1000 rows and a gcd of 10, log2 is about 3.32, floored to 3 bits per value: 3000 bits,
    // or 375 bytes.
    const float gcd_bits = std::floor(std::log2(static_cast<float>(stats.gcd)));
    const float product = rows * gcd_bits;
    saving = quorvex::saturating_cast<std::uint64_t>(product * 0.125f);
  }
  // The saving is only an approximation and can exceed the base, where an unsigned subtraction
  // would wrap to a huge size.
  return base > saving ? base - saving : 0;
}

// Fits the lines afresh on the normalized values and uses nothing gathered by `collect`, whose
// lines were fitted to the raw ones. Metadata waits in memory because the residuals of all blocks
// come first in the output.
IoResult<void> BlockwiseLinearEstimator::serialize(const ColumnStats& stats, ValueCursor<std::uint64_t>& values,
                                                   Write& output) const {
  TRY(stats.serialize(output));
  std::vector<std::uint8_t> metadata;
  // An empty column writes its statistics and a metadata length of 0, with no residuals between
  // them.
  if (stats.num_rows > 0) {
    const DividerU64 divider(stats.gcd);
    const std::uint64_t min_value = stats.min_value;
    codec_detail::PackedWriter packed(output);
    static_assert(codec_detail::PackedWriter::MAX_BATCH == BLOCKWISE_LINEAR_BLOCK_LEN);
    std::array<std::uint64_t, BLOCKWISE_LINEAR_BLOCK_LEN> block;
    for (;;) {
      // Fill a whole block: a cursor may hand out short batches.
      std::size_t len = 0;
      // Only the last block may be short: `load` assumes 512 rows in every other one when it
      // computes offsets.
      while (len < block.size()) {
        const std::size_t n = values.next(std::span<std::uint64_t>(block).subspan(len));
        if (n == 0) break;
        len += n;
      }
      // Reached after a full last block: with 1024 rows, the third pass finds no values.
      if (len == 0) break;
      const std::span<std::uint64_t> normalized(block.data(), len);
      for (std::uint64_t& v : normalized) v = divider.divide(v - min_value);
      std::uint64_t max_residual = 0;
      const Line line = Line::train(normalized, max_residual);
      const std::uint8_t num_bits = compute_num_bits(max_residual);
      for (std::size_t k = 0; k < len; ++k) {
        // `get_val` evaluates the line at the same position within the block, counted from 0, and
        // adds the residual back.
        packed.write(normalized[k] - line.eval(static_cast<std::uint32_t>(k)), num_bits);
      }
      TRY(packed.drain_if_full());
      // `load` reads each record in this order, line before width byte.
      line.serialize_into_vec(metadata);
      metadata.push_back(num_bits);
      if (len < block.size()) break;
    }
    // Must come before the metadata is written, since it sends out the packer's pending bits and
    // the buffered residuals.
    TRY(packed.finish());
  }
  TRY(output.write_all(metadata));
  std::array<std::uint8_t, 4> metadata_len;
  const auto n = static_cast<std::uint32_t>(metadata.size());
  // Least significant byte first: a length of 300 is written as 44, 1, 0, 0.
  for (unsigned i = 0; i < 4; ++i) metadata_len[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return output.write_all(metadata_len);
}

IoResult<BlockwiseLinearReader> BlockwiseLinearCodec::load(OwnedBytes bytes) {
  std::span<const std::uint8_t> reader = bytes.as_slice();
  ASSIGN_OR_RETURN(const ColumnStats stats, ColumnStats::deserialize(reader));
  if (reader.size() < 4) return quorvex::make_error(IoError::unexpected_eof());
  const std::size_t footer_start = reader.size() - 4;
  const std::uint64_t metadata_len = static_cast<std::uint64_t>(reader[footer_start]) |
                                     static_cast<std::uint64_t>(reader[footer_start + 1]) << 8 |
                                     static_cast<std::uint64_t>(reader[footer_start + 2]) << 16 |
                                     static_cast<std::uint64_t>(reader[footer_start + 3]) << 24;
  // Without this check the subtraction for `data_len` could wrap.
  if (metadata_len > footer_start) {
    return quorvex::make_error(invalid_data(fmt::format(
        "Blockwise linear metadata of {} bytes exceeds the {} bytes before it", metadata_len, footer_start)));
  }
  const std::size_t data_len = footer_start - static_cast<std::size_t>(metadata_len);
  std::span<const std::uint8_t> metadata = reader.subspan(data_len, static_cast<std::size_t>(metadata_len));

  // Rounds up, so 1025 rows give 3 blocks, the last with one row. The sum is taken in 64 bits
  // because a row count near the u32 limit would wrap.
  const std::uint64_t num_blocks =
      (std::uint64_t{stats.num_rows} + BLOCKWISE_LINEAR_BLOCK_LEN - 1) / BLOCKWISE_LINEAR_BLOCK_LEN;
  // Refuse a block count the metadata cannot hold before reserving for it.
  if (num_blocks * MIN_BLOCK_RECORD_LEN > metadata.size()) {
    return quorvex::make_error(invalid_data(
        fmt::format("Blockwise linear metadata of {} bytes cannot describe {} blocks", metadata.size(), num_blocks)));
  }
  std::vector<Block> blocks;
  blocks.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(num_blocks, 1)));
  std::uint64_t offset = 0;
  std::uint64_t needed = 0;
  for (std::uint64_t j = 0; j < num_blocks; ++j) {
    ASSIGN_OR_RETURN(const Line line, Line::deserialize(metadata));
    ASSIGN_OR_RETURN(const BitUnpacker bit_unpacker, codec_detail::read_bit_unpacker(metadata));
    const std::uint64_t rows_in_block =
        std::min<std::uint64_t>(BLOCKWISE_LINEAR_BLOCK_LEN, stats.num_rows - j * BLOCKWISE_LINEAR_BLOCK_LEN);
    // Overwritten for each block rather than summed, as `offset` already covers the blocks before
    // it. Widths 3 and 5 put the second block at byte 192 and the third at 512.
    needed = offset + codec_detail::packed_len(rows_in_block, bit_unpacker.bit_width());
    blocks.push_back(Block{line, bit_unpacker, static_cast<std::size_t>(offset)});
    offset += std::uint64_t{64} * bit_unpacker.bit_width();
  }
  // Blocks are laid out in order, so the last one ends the residuals; every
  // earlier block starts and ends before it.
  if (needed > data_len) {
    return quorvex::make_error(invalid_data(
        fmt::format("Blockwise linear residuals need {} bytes, only {} remain", needed, data_len)));
  }
  // The reader takes `blocks_.size() - 1` as its last index, which would wrap for an empty list.
  if (blocks.empty()) blocks.push_back(Block{Line{}, BitUnpacker(0), 0});
  // Keeps just the residuals, without statistics or metadata, so that block offsets count from
  // byte 0 of `data`.
  OwnedBytes data = bytes.slice(bytes.len() - reader.size(), bytes.len() - reader.size() + data_len);
  return BlockwiseLinearReader(std::move(blocks), std::move(data), stats);
}

}  // namespace tessary::columnar
