/*
 * Turns per-input row counts into running end positions, so an input's output rows lie between the
 * total before it and its own; counts 3, 0, 5 give 3, 3, 8, the empty input getting [3, 3).
 */
#include "tessary/columnar/merge_row_order.h"

#include "tessary/columnar/columnar_reader.h"

namespace tessary::columnar {

StackMergeOrder StackMergeOrder::from_row_counts(std::span<const std::uint32_t> num_rows) {
  StackMergeOrder order;
  order.cumulated_row_ids_.reserve(num_rows.size());
  std::uint32_t total = 0;
  for (const std::uint32_t rows : num_rows) {
    total += rows;
    order.cumulated_row_ids_.push_back(total);
  }
  return order;
}

StackMergeOrder StackMergeOrder::stack(std::span<const std::shared_ptr<const ColumnarReader>> columnars) {
  std::vector<std::uint32_t> rows;
  rows.reserve(columnars.size());
  for (const auto& columnar : columnars) rows.push_back(columnar->num_docs());
  return from_row_counts(rows);
}

}  // namespace tessary::columnar
