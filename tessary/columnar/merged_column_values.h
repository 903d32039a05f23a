// The values of a merged column, in the order its merged index assigns
// value rows: stacked, each input's values in value-row order; shuffled,
// per output row the values of its old row.
//
// An input without values (absent, or empty after the merge) yields
// nothing; its column index is then `ColumnIndex::Empty`, so index and
// values agree.
//
// Ownership: borrows the indexes, the value columns and the order, which
// must outlive it and its cursors. Thread safety: immutable inputs; one
// cursor per thread. Errors: none.
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "tessary/columnar/column_index.h"
#include "tessary/columnar/column_values.h"
#include "tessary/columnar/iterable.h"
#include "tessary/columnar/merge_row_order.h"
#include "tessary/columnar/value_rows_walker.h"

namespace tessary::columnar {

template <class T>
class MergedColumnValues final : public Iterable<T> {
 public:
  // One index and one (possibly null) value column per input.
  MergedColumnValues(std::span<const ColumnIndex> column_indexes,
                     std::span<const std::shared_ptr<const ColumnValues<T>>> column_values,
                     const MergeRowOrder& merge_row_order)
      : column_indexes_(column_indexes), column_values_(column_values), merge_row_order_(merge_row_order) {}

  [[nodiscard]] std::unique_ptr<ValueCursor<T>> boxed_iter() const override {
    if (merge_row_order_.stack() != nullptr) return std::make_unique<StackedCursor>(column_values_);
    return std::make_unique<ShuffledCursor>(column_indexes_, column_values_,
                                            merge_row_order_.shuffled()->iter_new_to_old_row_addrs());
  }

 private:
  class StackedCursor final : public ValueCursor<T> {
   public:
    explicit StackedCursor(std::span<const std::shared_ptr<const ColumnValues<T>>> values) : values_(values) {}
    [[nodiscard]] std::size_t next(std::span<T> out) override {
      while (true) {
        if (current_) {
          const std::size_t n = current_->next(out);
          if (n > 0 || out.empty()) return n;
          current_.reset();
        }
        while (input_ < values_.size() && values_[input_] == nullptr) ++input_;
        if (input_ == values_.size()) return 0;
        current_ = values_[input_++]->iter();
      }
    }

   private:
    std::span<const std::shared_ptr<const ColumnValues<T>>> values_;
    std::size_t input_ = 0;
    std::unique_ptr<ValueCursor<T>> current_;
  };

  class ShuffledCursor final : public ValueCursor<T> {
   public:
    ShuffledCursor(std::span<const ColumnIndex> indexes, std::span<const std::shared_ptr<const ColumnValues<T>>> values,
                   std::span<const RowAddr> addrs)
        : values_(values), addrs_(addrs) {
      walkers_.reserve(indexes.size());
      for (const ColumnIndex& index : indexes) walkers_.emplace_back(index);
    }
    [[nodiscard]] std::size_t next(std::span<T> out) override {
      std::size_t n = 0;
      while (n < out.size()) {
        if (cur_ < end_) {
          const std::uint32_t take = std::min<std::uint32_t>(end_ - cur_, static_cast<std::uint32_t>(out.size() - n));
          for (std::uint32_t k = 0; k < take; ++k) out[n++] = column_->get_val(cur_++);
          continue;
        }
        if (pos_ == addrs_.size()) break;
        const RowAddr addr = addrs_[pos_++];
        column_ = values_[addr.segment_ord].get();
        if (column_ == nullptr) continue;
        const U32Range range = walkers_[addr.segment_ord].value_row_ids(addr.row_id);
        cur_ = range.start;
        end_ = range.end;
      }
      return n;
    }

   private:
    std::vector<ValueRowsWalker> walkers_;
    std::span<const std::shared_ptr<const ColumnValues<T>>> values_;
    std::span<const RowAddr> addrs_;
    std::size_t pos_ = 0;
    const ColumnValues<T>* column_ = nullptr;
    std::uint32_t cur_ = 0;
    std::uint32_t end_ = 0;
  };

  std::span<const ColumnIndex> column_indexes_;
  std::span<const std::shared_ptr<const ColumnValues<T>>> column_values_;
  const MergeRowOrder& merge_row_order_;
};

}  // namespace tessary::columnar
