// The row order of a merged columnar file: which input row each output row
// comes from.
//
// `Stack`: the inputs' rows one input after another, each in its own order,
// nothing removed (no input has deletions). `Shuffled`: an explicit list of
// output rows, each naming its input and row there, with each input's alive
// rows (none for an input without deletions).
//
// Plain values; the alive sets share their bytes and may be read from any
// thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tessary/common/bitset.h"

namespace tessary::columnar {

class ColumnarReader;

struct RowAddr {
  // The input's position in the merge's input list.
  std::uint32_t segment_ord = 0;
  // The row in that input.
  std::uint32_t row_id = 0;
  friend auto operator<=>(const RowAddr&, const RowAddr&) = default;
};

class StackMergeOrder {
 public:
  // Running totals of the readers' row counts, in reader order. The sums
  // are 32-bit: merges keep their row count below 2^31.
  [[nodiscard]] static StackMergeOrder stack(std::span<const std::shared_ptr<const ColumnarReader>> columnars);
  [[nodiscard]] static StackMergeOrder from_row_counts(std::span<const std::uint32_t> num_rows);

  // Output rows [begin, end) of input `columnar_id`.
  [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> columnar_range(std::size_t columnar_id) const {
    const std::uint32_t start = columnar_id == 0 ? 0 : cumulated_row_ids_[columnar_id - 1];
    return {start, cumulated_row_ids_[columnar_id]};
  }
  [[nodiscard]] std::uint32_t offset(std::size_t columnar_id) const { return columnar_range(columnar_id).first; }
  [[nodiscard]] const std::vector<std::uint32_t>& cumulated_row_ids() const noexcept { return cumulated_row_ids_; }
  [[nodiscard]] std::uint32_t num_rows() const noexcept {
    return cumulated_row_ids_.empty() ? 0 : cumulated_row_ids_.back();
  }

 private:
  std::vector<std::uint32_t> cumulated_row_ids_;
};

struct ShuffleMergeOrder {
  // One address per output row, in output row order.
  std::vector<RowAddr> new_row_id_to_old_row_id;
  // Per input: its alive rows, none for an input without deletions.
  std::vector<std::optional<ReadOnlyBitSet>> alive_bitsets;

  [[nodiscard]] std::span<const RowAddr> iter_new_to_old_row_addrs() const noexcept {
    return new_row_id_to_old_row_id;
  }
  [[nodiscard]] std::uint32_t num_rows() const noexcept {
    return static_cast<std::uint32_t>(new_row_id_to_old_row_id.size());
  }
};

class MergeRowOrder {
 public:
  MergeRowOrder(StackMergeOrder stack) : order_(std::move(stack)) {}        // NOLINT
  MergeRowOrder(ShuffleMergeOrder shuffled) : order_(std::move(shuffled)) {}  // NOLINT

  [[nodiscard]] const StackMergeOrder* stack() const noexcept { return std::get_if<StackMergeOrder>(&order_); }
  [[nodiscard]] const ShuffleMergeOrder* shuffled() const noexcept { return std::get_if<ShuffleMergeOrder>(&order_); }
  [[nodiscard]] std::uint32_t num_rows() const noexcept {
    return std::visit([](const auto& order) { return order.num_rows(); }, order_);
  }

 private:
  std::variant<StackMergeOrder, ShuffleMergeOrder> order_;
};

}  // namespace tessary::columnar
