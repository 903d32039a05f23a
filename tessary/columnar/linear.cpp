// Byte layout: docs/format/tessary_column_values.md.
#include "tessary/columnar/linear.h"

#include <algorithm>
#include <array>

#include "src/common/invariant.h"
#include "tessary/bitpacker/bitpacker.h"

namespace tessary::columnar {

namespace {
// Deviations are kept offset by 2^63 - 1, so values a little below the line
// stay above values far below it in unsigned comparison.
constexpr std::uint64_t DEVIATION_OFFSET = (std::uint64_t{1} << 63) - 1;
}  // namespace

void LinearCodecEstimator::collect_deviation(std::uint64_t value) noexcept {
  // The arithmetic wraps modulo 2^64: a value 3 below the trained line gives DEVIATION_OFFSET - 3,
  // one 5 above it DEVIATION_OFFSET + 5.
  const std::uint64_t deviation = value - line_->eval(row_id_) + DEVIATION_OFFSET;
  min_deviation_ = std::min(min_deviation_, deviation);
  max_deviation_ = std::max(max_deviation_, deviation);
  ++row_id_;
}

void LinearCodecEstimator::collect(std::span<const std::uint64_t> values) {
  for (const std::uint64_t v : values) {
    if (line_) {
      collect_deviation(v);
      continue;
    }
    block_.push_back(v);
    if (block_.size() == LINE_ESTIMATION_BLOCK_LEN) {
      line_ = Line::train(block_);
      // The buffered values count towards the bounds too, and they leave row_id_ at 512 for the
      // next value.
      for (const std::uint64_t first : block_) collect_deviation(first);
      // The line is fitted: the rest of the list only moves the deviation
      // bounds, so the buffer is released.
      std::vector<std::uint64_t>().swap(block_);
    }
  }
}

// Moves the line down or up to the lowest value of the whole list: a minimum of DEVIATION_OFFSET -
// 3 lowers the intercept by 3. Call it once, after the last collect and before serialize; the
// bounds are not reset, so a second call would shift the line again.
void LinearCodecEstimator::finalize() {
  if (line_) line_->intercept = line_->intercept + min_deviation_ - DEVIATION_OFFSET;
}

// Shifting the intercept does not change the spread: deviations from -3 to 5 span 8, which takes 4
// bits.
std::uint8_t LinearCodecEstimator::num_bits() const noexcept { return compute_num_bits(max_deviation_ - min_deviation_); }

std::optional<std::uint64_t> LinearCodecEstimator::estimate(const ColumnStats& stats) const {
  if (!line_) return std::nullopt;
  // The 1 is the width byte that serialize puts after the line.
  return stats.num_bytes() + line_->num_bytes() + 1 + codec_detail::packed_len(stats.num_rows, num_bits());
}

IoResult<void> LinearCodecEstimator::serialize(const ColumnStats& stats, ValueCursor<std::uint64_t>& values,
                                               Write& output) const {
  quorvex::check_invariant(line_.has_value(), "the linear codec writes only after it gave an estimate");
  TRY(stats.serialize(output));
  std::vector<std::uint8_t> header;
  line_->serialize_into_vec(header);
  const std::uint8_t bits = num_bits();
  header.push_back(bits);
  TRY(output.write_all(header));
  codec_detail::PackedWriter packed(output);
  std::array<std::uint64_t, codec_detail::PackedWriter::MAX_BATCH> batch;
  std::uint32_t row = 0;
  while (const std::size_t n = values.next(batch)) {
    // `values` must repeat the collected sequence from its start; only then does each residual fit
    // in `bits`.
    for (std::size_t i = 0; i < n; ++i, ++row) packed.write(batch[i] - line_->eval(row), bits);
    TRY(packed.drain_if_full());
  }
  return packed.finish();
}

IoResult<LinearReader> LinearCodec::load(OwnedBytes bytes) {
  std::span<const std::uint8_t> reader = bytes.as_slice();
  ASSIGN_OR_RETURN(const ColumnStats stats, ColumnStats::deserialize(reader));
  ASSIGN_OR_RETURN(const Line line, Line::deserialize(reader));
  ASSIGN_OR_RETURN(const BitUnpacker bit_unpacker, codec_detail::read_bit_unpacker(reader));
  TRY(codec_detail::check_packed_len(stats.num_rows, bit_unpacker.bit_width(), reader.size()));
  // Parsing shortened `reader` from the front, so the rest is packed data: 12 header bytes out of
  // 100 give the slice 12..100.
  OwnedBytes data = bytes.slice(bytes.len() - reader.size(), bytes.len());
  return LinearReader(std::move(data), stats, LinearParams{line, bit_unpacker});
}

}  // namespace tessary::columnar
