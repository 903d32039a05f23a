// Byte layout: docs/format/tessary_column_values.md.
#include "tessary/columnar/u64_based.h"

#include <algorithm>
#include <array>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/common/invariant.h"
#include "tessary/columnar/bitpacked.h"
#include "tessary/columnar/blockwise_linear.h"
#include "tessary/columnar/linear.h"
#include "tessary/columnar/monotonic_mapping_column.h"
#include "tessary/common/datetime.h"

namespace tessary::columnar {

namespace {

// Widens the values of a u32 cursor to u64, batch by batch.
class WideningCursor final : public ValueCursor<std::uint64_t> {
 public:
  explicit WideningCursor(std::unique_ptr<ValueCursor<std::uint32_t>> inner) noexcept : inner_(std::move(inner)) {}
  [[nodiscard]] std::size_t next(std::span<std::uint64_t> out) override {
    // A call yields at most 512 values however large `out` is, so callers must go by the returned
    // count and not take a short batch for the end.
    const std::size_t n = inner_->next(std::span<std::uint32_t>(buffer_.data(), std::min(out.size(), buffer_.size())));
    for (std::size_t i = 0; i < n; ++i) out[i] = buffer_[i];
    return n;
  }

 private:
  std::unique_ptr<ValueCursor<std::uint32_t>> inner_;
  std::array<std::uint32_t, 512> buffer_{};
};

// u64 values pass through unchanged; the other branch compiles only for u32, the one type
// `WideningCursor` accepts.
template <class T>
std::unique_ptr<ValueCursor<std::uint64_t>> u64_cursor(const Iterable<T>& values) {
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    return values.boxed_iter();
  } else {
    return std::make_unique<WideningCursor>(values.boxed_iter());
  }
}

std::unique_ptr<ColumnCodecEstimator> make_estimator(CodecType codec_type) {
  switch (codec_type) {
    case CodecType::Bitpacked:
      return std::make_unique<BitpackedCodecEstimator>();
    case CodecType::Linear:
      return std::make_unique<LinearCodecEstimator>();
    case CodecType::BlockwiseLinear:
      return std::make_unique<BlockwiseLinearEstimator>();
  }
  quorvex::fail_invariant("unknown codec type");
}

// Hides the reader's type behind `ColumnValues<T>`, as the codec is known only at run time. The
// column owns the reader and uses `InternalToValue<T>` to turn the stored u64 form into `T`.
template <class T, class Reader>
std::shared_ptr<const ColumnValues<T>> wrap(Reader reader) {
  return std::make_shared<const MonotonicMappingColumn<Reader, InternalToValue<T>>>(std::move(reader),
                                                                                    InternalToValue<T>{});
}

}  // namespace

// Reads `values` twice: the first pass feeds the statistics and every estimator, the second writes
// with the codec chosen. `values` must therefore give the same sequence each time.
template <class T>
IoResult<void> serialize_u64_based_column_values(const Iterable<T>& values, std::span<const CodecType> codec_types,
                                                 Write& output) {
  // The estimators live until the end of the call, because the winner also does the writing with
  // what it gathered in the first pass.
  std::vector<std::pair<CodecType, std::unique_ptr<ColumnCodecEstimator>>> estimators;
  estimators.reserve(codec_types.size());
  for (const CodecType codec_type : codec_types) estimators.emplace_back(codec_type, make_estimator(codec_type));

  StatsCollector stats_collector;
  {
    // The inner scope releases this cursor and its batch before the second pass opens a cursor of
    // its own.
    const std::unique_ptr<ValueCursor<std::uint64_t>> cursor = u64_cursor(values);
    std::array<std::uint64_t, 512> batch;
    while (const std::size_t n = cursor->next(batch)) {
      const std::span<const std::uint64_t> collected(batch.data(), n);
      stats_collector.collect(collected);
      for (auto& entry : estimators) entry.second->collect(collected);
    }
  }
  // Estimates may be asked for only after this step, when every estimator has seen all the values
  // and the statistics are complete.
  for (auto& entry : estimators) entry.second->finalize();
  const ColumnStats stats = stats_collector.stats();

  // Points into `estimators`, which must not grow from here on, or the pointer would dangle.
  const std::pair<CodecType, std::unique_ptr<ColumnCodecEstimator>>* best = nullptr;
  std::uint64_t best_estimate = 0;
  for (const auto& entry : estimators) {
    const std::optional<std::uint64_t> estimate = entry.second->estimate(stats);
    // No estimate means that the codec cannot take this column, so it is passed over.
    if (!estimate) continue;
    // The strict comparison lets the earlier entry of `codec_types` win a tie: estimates of 100,
    // 80 and 80 choose the second.
    if (best == nullptr || *estimate < best_estimate) {
      best = &entry;
      best_estimate = *estimate;
    }
  }
  // Also reached when `codec_types` is empty. Nothing has been written to the output by then.
  if (best == nullptr) return quorvex::make_error(invalid_data("No available applicable codec."));

  // The code byte goes ahead of the codec's own bytes, and the loader picks its reader by it.
  const auto code = static_cast<std::uint8_t>(best->first);
  TRY(output.write_all(std::span<const std::uint8_t>(&code, 1)));
  // The first cursor is used up, so the values are read again from the start.
  const std::unique_ptr<ValueCursor<std::uint64_t>> cursor = u64_cursor(values);
  return best->second->serialize(stats, *cursor, output);
}

template <class T>
IoResult<std::shared_ptr<const ColumnValues<T>>> load_u64_based_column_values(OwnedBytes bytes) {
  // Emptiness is tested first, so that `bytes[0]` is read only when it exists. Codes above that of
  // `BlockwiseLinear` are refused before the cast to the enum.
  if (bytes.is_empty() || bytes[0] > static_cast<std::uint8_t>(CodecType::BlockwiseLinear)) {
    return quorvex::make_error(invalid_data("Failed to read codec type"));
  }
  const auto codec_type = static_cast<CodecType>(bytes[0]);
  // Drops the code byte, so each codec loads from the first byte that its own serializer wrote.
  OwnedBytes payload = bytes.slice(1, bytes.len());
  switch (codec_type) {
    case CodecType::Bitpacked: {
      ASSIGN_OR_RETURN(BitpackedReader reader, BitpackedCodec::load(std::move(payload)));
      return wrap<T>(std::move(reader));
    }
    case CodecType::Linear: {
      ASSIGN_OR_RETURN(LinearReader reader, LinearCodec::load(std::move(payload)));
      return wrap<T>(std::move(reader));
    }
    case CodecType::BlockwiseLinear: {
      ASSIGN_OR_RETURN(BlockwiseLinearReader reader, BlockwiseLinearCodec::load(std::move(payload)));
      return wrap<T>(std::move(reader));
    }
  }
  return quorvex::make_error(invalid_data("Failed to read codec type"));
}

// The templates are defined in this source file, so other sources can link only against the types
// listed here, and a new type needs its own line.
template IoResult<void> serialize_u64_based_column_values<std::uint64_t>(const Iterable<std::uint64_t>&,
                                                                         std::span<const CodecType>, Write&);
template IoResult<void> serialize_u64_based_column_values<std::uint32_t>(const Iterable<std::uint32_t>&,
                                                                         std::span<const CodecType>, Write&);

template IoResult<std::shared_ptr<const ColumnValues<std::uint64_t>>> load_u64_based_column_values<std::uint64_t>(OwnedBytes);
template IoResult<std::shared_ptr<const ColumnValues<std::uint32_t>>> load_u64_based_column_values<std::uint32_t>(OwnedBytes);
// Signed, floating-point, bool and date columns have a loader but no serializer of their own:
// their values must already be in u64 form when written, and `wrap` maps them back on reading.
template IoResult<std::shared_ptr<const ColumnValues<std::int64_t>>> load_u64_based_column_values<std::int64_t>(OwnedBytes);
template IoResult<std::shared_ptr<const ColumnValues<double>>> load_u64_based_column_values<double>(OwnedBytes);
template IoResult<std::shared_ptr<const ColumnValues<bool>>> load_u64_based_column_values<bool>(OwnedBytes);
template IoResult<std::shared_ptr<const ColumnValues<DateTime>>> load_u64_based_column_values<DateTime>(OwnedBytes);

}  // namespace tessary::columnar
