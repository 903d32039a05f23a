// The `Linear` value codec: one line fitted to the first 512 values, and
// every value stored as its residual above the line (byte layout:
// docs/format/tessary_column_values.md). It serves lists that grow steadily,
// such as the start offsets of multi-valued column indexes, and gives no
// estimate for fewer than 512 values.
//
// Thread safety: the reader is immutable and may be used from any thread;
// the estimator belongs to one writer.
//
// Errors: `LinearCodec::load` returns the statistics' and VInt errors, a
// missing width byte as UnexpectedEof "failed to fill whole buffer", and
// InvalidData for a width outside 0..56 and 64 or packed data shorter than
// num_rows entries.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tessary/bitpacker/bit_unpacker.h"
#include "tessary/columnar/codec.h"
#include "tessary/columnar/column_values.h"
#include "tessary/columnar/line.h"
#include "tessary/ownedbytes/owned_bytes.h"

namespace tessary::columnar {

struct LinearParams {
  Line line;
  BitUnpacker bit_unpacker;
};

class LinearReader final : public ColumnValuesDefaults<LinearReader, std::uint64_t> {
 public:
  LinearReader(OwnedBytes data, ColumnStats stats, LinearParams linear_params) noexcept
      : data_(std::move(data)), stats_(stats), linear_params_(linear_params) {}

  [[nodiscard]] std::uint64_t get_val(std::uint32_t row) const override {
    return linear_params_.line.eval(row) + linear_params_.bit_unpacker.get(row, data_.as_slice());
  }
  [[nodiscard]] std::uint64_t min_value() const override { return stats_.min_value; }
  [[nodiscard]] std::uint64_t max_value() const override { return stats_.max_value; }
  [[nodiscard]] std::uint32_t num_vals() const override { return stats_.num_rows; }

  [[nodiscard]] const ColumnStats& stats() const noexcept { return stats_; }
  [[nodiscard]] const LinearParams& linear_params() const noexcept { return linear_params_; }

 private:
  OwnedBytes data_;
  ColumnStats stats_;
  LinearParams linear_params_;
};

class LinearCodecEstimator final : public ColumnCodecEstimator {
 public:
  using ColumnCodecEstimator::collect;
  static constexpr std::size_t LINE_ESTIMATION_BLOCK_LEN = 512;

  LinearCodecEstimator() { block_.reserve(LINE_ESTIMATION_BLOCK_LEN); }

  void collect(std::span<const std::uint64_t> values) override;
  void finalize() override;
  [[nodiscard]] std::optional<std::uint64_t> estimate(const ColumnStats& stats) const override;
  [[nodiscard]] IoResult<void> serialize(const ColumnStats& stats, ValueCursor<std::uint64_t>& values,
                                         Write& output) const override;

 private:
  void collect_deviation(std::uint64_t value) noexcept;
  [[nodiscard]] std::uint8_t num_bits() const noexcept;

  std::optional<Line> line_;
  std::vector<std::uint64_t> block_;
  std::uint64_t min_deviation_ = ~std::uint64_t{0};
  std::uint64_t max_deviation_ = 0;
  std::uint32_t row_id_ = 0;
};

struct LinearCodec {
  // Opens the payload that follows the code byte.
  [[nodiscard]] static IoResult<LinearReader> load(OwnedBytes bytes);
};

}  // namespace tessary::columnar
