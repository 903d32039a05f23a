/*
 * Keeps a cursor on the next row that has a value and steps it forward until it reaches or passes
 * the row asked. Indexes in which the constructor finds no optional index are asked directly.
 */
#include "tessary/columnar/value_rows_walker.h"

namespace tessary::columnar {

ValueRowsWalker::ValueRowsWalker(const ColumnIndex& index) : index_(index) {
  if (const OptionalIndex* optional = index.optional()) {
    optional_ = optional;
  } else if (const MultiValueIndex* multivalued = index.multivalued(); multivalued != nullptr && multivalued->v2()) {
    optional_ = &multivalued->v2()->optional_index;
    starts_ = multivalued->v2()->start_index_column.get();
  }
  if (optional_ != nullptr) num_ranks_ = optional_->num_non_null_docs();
}

void ValueRowsWalker::seek(std::uint32_t row) {
  cursor_.emplace(*optional_);
  next_rank_ = optional_->rank(row);
  load();
  seated_ = true;
}

U32Range ValueRowsWalker::value_row_ids(std::uint32_t row) {
  if (optional_ == nullptr) return index_.value_row_ids(row);
  // Testing `row < last_row_` first keeps the unsigned subtraction from wrapping.
  if (!seated_ || row < last_row_ || row - last_row_ > MAX_STEP_ROWS) seek(row);
  last_row_ = row;
  while (next_rank_ < num_ranks_ && next_row_ < row) {
    ++next_rank_;
    load();
  }
  // Once the ranks run out, `load` leaves `next_row_` stale, so the rank is tested first.
  if (next_rank_ >= num_ranks_ || next_row_ != row) return U32Range{};
  const std::uint32_t k = next_rank_;
  if (starts_ == nullptr) return U32Range{k, k + 1};
  // Rank k ends where k + 1 starts: after rank 4, rank 5's start is already cached.
  const std::uint32_t start = cached_ && cached_rank_ + 1 == k ? cached_end_ : starts_->get_val(k);
  const std::uint32_t end = starts_->get_val(k + 1);
  cached_ = true;
  cached_rank_ = k;
  cached_end_ = end;
  return U32Range{start, end};
}

}  // namespace tessary::columnar
