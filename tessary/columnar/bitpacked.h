// The `Bitpacked` value codec: each value v stored as (v - min_value) / gcd
// at the bit width of the amplitude, after the column statistics (byte
// layout: docs/format/tessary_column_values.md).
//
// `BitpackedReader` shares the payload bytes; `get_val` is one unaligned
// 8-byte load, a shift, a mask and a multiply-add. Its range search filters
// the packed entries directly instead of decoding values.
//
// Thread safety: the reader is immutable and may be used from any thread;
// the estimator belongs to one writer.
//
// Errors: `BitpackedCodec::load` returns the statistics' errors and
// InvalidData when the packed data are shorter than num_rows entries.
#pragma once

#include <cstdint>
#include <optional>

#include "tessary/bitpacker/bit_unpacker.h"
#include "tessary/columnar/codec.h"
#include "tessary/columnar/column_stats.h"
#include "tessary/columnar/column_values.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::columnar {

class BitpackedReader final : public ColumnValuesDefaults<BitpackedReader, std::uint64_t> {
 public:
  BitpackedReader(OwnedBytes data, ColumnStats stats, BitUnpacker bit_unpacker) noexcept
      : data_(std::move(data)), stats_(stats), bit_unpacker_(bit_unpacker) {}

  [[nodiscard]] std::uint64_t get_val(std::uint32_t row) const override {
    return bit_unpacker_.get(row, data_.as_slice()) * stats_.gcd + stats_.min_value;
  }
  [[nodiscard]] std::uint64_t min_value() const override { return stats_.min_value; }
  [[nodiscard]] std::uint64_t max_value() const override { return stats_.max_value; }
  [[nodiscard]] std::uint32_t num_vals() const override { return stats_.num_rows; }

  // Replaces `out` with the rows of `rows` (cut at num_vals) whose value
  // lies in `values`, bounds rounded inward to the stored multiples of gcd.
  void get_row_ids_for_value_range(RangeInclusive<std::uint64_t> values, RowRange rows,
                                   std::vector<std::uint32_t>& out) const override;

  [[nodiscard]] const ColumnStats& stats() const noexcept { return stats_; }

 private:
  OwnedBytes data_;
  ColumnStats stats_;
  BitUnpacker bit_unpacker_;
};

class BitpackedCodecEstimator final : public ColumnCodecEstimator {
 public:
  using ColumnCodecEstimator::collect;
  void collect(std::span<const std::uint64_t>) override {}
  void finalize() override {}
  [[nodiscard]] std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override;
  [[nodiscard]] IoResult<void> serialize(const ColumnStats& stats, ValueCursor<std::uint64_t>& values,
                                         Write& output) const override;
};

struct BitpackedCodec {
  // Opens the payload that follows the code byte.
  [[nodiscard]] static IoResult<BitpackedReader> load(OwnedBytes bytes);
};

}  // namespace tessary::columnar
