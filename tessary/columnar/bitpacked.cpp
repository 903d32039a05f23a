// Byte layout: docs/format/tessary_column_values.md.
#include "tessary/columnar/bitpacked.h"

#include <algorithm>
#include <array>

#include "tessary/bitpacker/bitpacker.h"

namespace tessary::columnar {

// Translates the value bounds into stored entries, so the unpacker can compare packed numbers
// without decoding them: the lower bound rounds up, the upper one down. With min 10 and gcd 5,
// values 12..27 become entries 1..3, that is 15..25.
void BitpackedReader::get_row_ids_for_value_range(RangeInclusive<std::uint64_t> values, RowRange rows,
                                                  std::vector<std::uint32_t>& out) const {
  out.clear();
  if (values.start > values.end) return;
  if (values.end < stats_.min_value) return;
  const DividerU64 divider(stats_.gcd);
  std::uint64_t lo = 0;
  if (values.start > stats_.min_value) {
    const std::uint64_t offset = values.start - stats_.min_value;
    lo = divider.divide(offset);
    // Division rounds down, so a remainder means entry `lo` still lies below the requested start
    // and must be skipped.
    if (lo * stats_.gcd != offset) ++lo;
  }
  // The subtraction cannot wrap: ranges that end below min_value have already returned.
  const std::uint64_t hi = divider.divide(values.end - stats_.min_value);
  // Rows past the column are a caller error; cutting them keeps the search
  // inside the packed data, which `load` checked for num_rows entries.
  rows.end = std::min(rows.end, stats_.num_rows);
  bit_unpacker_.get_ids_for_value_range(ValueRange{lo, hi}, rows, data_.as_slice(), out);
}

std::optional<std::uint64_t> BitpackedCodecEstimator::estimate(const ColumnStats& stats) const {
  // The width is not stored in the payload; `estimate`, `serialize` and `load` each derive it from
  // the amplitude and must keep doing so alike.
  const std::uint8_t num_bits = compute_num_bits(stats.amplitude());
  return stats.num_bytes() + codec_detail::packed_len(stats.num_rows, num_bits);
}

IoResult<void> BitpackedCodecEstimator::serialize(const ColumnStats& stats, ValueCursor<std::uint64_t>& values,
                                                  Write& output) const {
  TRY(stats.serialize(output));
  const std::uint8_t num_bits = compute_num_bits(stats.amplitude());
  const DividerU64 divider(stats.gcd);
  const std::uint64_t min_value = stats.min_value;
  codec_detail::PackedWriter packed(output);
  std::array<std::uint64_t, codec_detail::PackedWriter::MAX_BATCH> batch;
  while (const std::size_t n = values.next(batch)) {
    for (std::size_t i = 0; i < n; ++i) packed.write(divider.divide(batch[i] - min_value), num_bits);
    // Needed after every batch, because `write` itself does not check for room in the buffer.
    TRY(packed.drain_if_full());
  }
  return packed.finish();
}

IoResult<BitpackedReader> BitpackedCodec::load(OwnedBytes bytes) {
  std::span<const std::uint8_t> reader = bytes.as_slice();
  ASSIGN_OR_RETURN(const ColumnStats stats, ColumnStats::deserialize(reader));
  const std::uint8_t num_bits = compute_num_bits(stats.amplitude());
  TRY(codec_detail::check_packed_len(stats.num_rows, num_bits, reader.size()));
  // Deserializing moved `reader` past the statistics, so the difference in length is where the
  // packed entries start: 100 bytes with 90 left gives 10.
  OwnedBytes data = bytes.slice(bytes.len() - reader.size(), bytes.len());
  return BitpackedReader(std::move(data), stats, BitUnpacker(num_bits));
}

}  // namespace tessary::columnar
