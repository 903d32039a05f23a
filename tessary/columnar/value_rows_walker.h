// The value rows of one column index's rows, asked row after row.
//
// Merges ask an input's index for rows that mostly ascend (surviving rows
// in input order). Looking each up in an optional index costs a block
// search per row; the walker instead follows the index's rows with a select
// cursor, one bit operation per row, and only seeks (one lookup) when the
// rows go back or jump far ahead. Any row order gives the same answers as
// `ColumnIndex::value_row_ids`.
//
// Ownership: borrows the index, which must outlive it. Thread safety: one
// thread. Errors: none; rows follow `ColumnIndex::value_row_ids`' contract.
#pragma once

#include <cstdint>
#include <optional>

#include "tessary/columnar/column_index.h"

namespace tessary::columnar {

class ValueRowsWalker {
 public:
  explicit ValueRowsWalker(const ColumnIndex& index);

  [[nodiscard]] U32Range value_row_ids(std::uint32_t row);

 private:
  // Forward jumps longer than this seek instead of stepping.
  static constexpr std::uint32_t MAX_STEP_ROWS = 256;

  void seek(std::uint32_t row);
  void load() {
    if (next_rank_ < num_ranks_) next_row_ = cursor_->select(next_rank_);
  }

  const ColumnIndex& index_;
  // The rows with values, when the index keeps them in an optional index;
  // for a multivalued index also its start offsets.
  const OptionalIndex* optional_ = nullptr;
  const ColumnValues<std::uint32_t>* starts_ = nullptr;
  std::uint32_t num_ranks_ = 0;
  std::optional<OptionalIndexSelectCursor> cursor_;
  // The first row with a value at or after the last row asked, and its rank.
  std::uint32_t next_rank_ = 0;
  std::uint32_t next_row_ = 0;
  std::uint32_t last_row_ = 0;
  bool seated_ = false;
  // The end offset of the last rank answered, the next rank's start.
  std::uint32_t cached_rank_ = 0;
  std::uint32_t cached_end_ = 0;
  bool cached_ = false;
};

}  // namespace tessary::columnar
