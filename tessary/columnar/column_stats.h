// Statistics that head every value payload, and their collector.
//
// `ColumnStats` is written as four VInts: min_value, gcd, amplitude =
// (max_value - min_value) / gcd, num_rows (byte layout:
// docs/format/tessary_column_values.md). gcd is the greatest common divisor
// of the differences between the values and the first value (1 when all are
// equal or there are none), so (v - min_value) / gcd is exact for every
// value v. Reading computes max_value = amplitude * gcd + min_value modulo
// 2^64 and keeps the low 32 bits of the row count.
//
// Thread safety: plain values; a `StatsCollector` belongs to one writer.
//
// Errors (I/O error values): a truncated or over-long VInt as the VInt
// decoder reports it ("Reach end of buffer while reading VInt", ...), and a
// gcd of 0: InvalidData "GCD of 0 is forbidden".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "tessary/columnar/divider.h"
#include "tessary/common/binary_serializable.h"

namespace tessary::columnar {

struct ColumnStats {
  std::uint64_t gcd = 1;
  std::uint64_t min_value = 0;
  std::uint64_t max_value = 0;
  std::uint32_t num_rows = 0;

  [[nodiscard]] std::uint64_t amplitude() const noexcept { return (max_value - min_value) / gcd; }

  [[nodiscard]] IoResult<void> serialize(Write& writer) const;
  // Reads the four VInts from the front of `reader`, advancing past them.
  [[nodiscard]] static IoResult<ColumnStats> deserialize(std::span<const std::uint8_t>& reader);
  // The encoded length, 4 to 40 bytes.
  [[nodiscard]] std::uint64_t num_bytes() const noexcept;

  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

// Gathers `ColumnStats` over a stream of u64 values.
class StatsCollector {
 public:
  void collect(std::uint64_t value) noexcept { collect(std::span<const std::uint64_t>(&value, 1)); }

  // The same for each value of `values`, in order.
  void collect(std::span<const std::uint64_t> values) noexcept {
    if (values.empty()) return;
    if (!min_max_opt_) {
      min_max_opt_.emplace(values[0], values[0]);
      first_value_opt_ = values[0];
      ++num_rows_;
      values = values.subspan(1);
    }
    std::uint64_t min = min_max_opt_->first;
    std::uint64_t max = min_max_opt_->second;
    const std::uint64_t first = *first_value_opt_;
    for (const std::uint64_t value : values) {
      min = value < min ? value : min;
      max = value > max ? value : max;
      // The gcd only shrinks; once it is 1 no difference can change it.
      if (gcd_is_one_) continue;
      const std::uint64_t diff = value >= first ? value - first : first - value;
      if (diff != 0) update_gcd(diff);
    }
    min_max_opt_.emplace(min, max);
    num_rows_ += static_cast<std::uint32_t>(values.size());
  }

  [[nodiscard]] ColumnStats stats() const noexcept {
    ColumnStats stats;
    if (min_max_opt_) {
      stats.min_value = min_max_opt_->first;
      stats.max_value = min_max_opt_->second;
    }
    if (increment_gcd_opt_) stats.gcd = increment_gcd_opt_->first;
    stats.num_rows = num_rows_;
    return stats;
  }

 private:
  void update_gcd(std::uint64_t diff) noexcept {
    if (!increment_gcd_opt_) {
      increment_gcd_opt_.emplace(diff, DividerU64(diff));
      gcd_is_one_ = diff == 1;
      return;
    }
    const std::uint64_t gcd = increment_gcd_opt_->first;
    if (increment_gcd_opt_->second.divide(diff) * gcd == diff) return;
    const std::uint64_t new_gcd = compute_gcd(gcd, diff);
    increment_gcd_opt_.emplace(new_gcd, DividerU64(new_gcd));
    gcd_is_one_ = new_gcd == 1;
  }

  std::optional<std::pair<std::uint64_t, std::uint64_t>> min_max_opt_;
  std::optional<std::uint64_t> first_value_opt_;
  std::optional<std::pair<std::uint64_t, DividerU64>> increment_gcd_opt_;
  std::uint32_t num_rows_ = 0;
  bool gcd_is_one_ = false;
};

}  // namespace tessary::columnar
