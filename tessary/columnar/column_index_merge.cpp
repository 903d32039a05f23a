/*
 * Merges the column indexes of several inputs into one description that the writer can serialize.
 * The merge first finds the output's cardinality, then builds lazy views over the inputs for
 * either a stacked order, input after input, or a shuffled one, which follows a list of old row
 * addresses. Nothing is computed until a view is iterated: each iteration makes a fresh generator
 * that fills batches and keeps its place between calls. The views borrow the input indexes and the
 * merge order, so both must outlive the returned description. For multivalued output, the row view
 * and the offset view must skip the same rows.
 */
#include "tessary/columnar/column_index_merge.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "src/common/invariant.h"
#include "tessary/columnar/value_rows_walker.h"

namespace tessary::columnar {
namespace {

// Relies on the enumerators' numeric order, Full below Optional below Multivalued, which is also
// the order of their written codes.
Cardinality highest(Cardinality a, Cardinality b) noexcept {
  return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(b) ? a : b;
}

// An empty or reversed range counts as 0, so the unsigned subtraction cannot wrap.
std::uint32_t length(U32Range range) { return range.end > range.start ? range.end - range.start : 0; }

// The walkers keep the order of the inputs, because the shuffled generators look them up by
// `segment_ord`.
std::vector<ValueRowsWalker> walkers_of(std::span<const ColumnIndex> indexes) {
  std::vector<ValueRowsWalker> walkers;
  walkers.reserve(indexes.size());
  for (const ColumnIndex& index : indexes) walkers.emplace_back(index);
  return walkers;
}

// A cursor whose generator fills each batch itself, so a pass costs one
// virtual call per batch.
template <class Gen>
class GeneratorCursor final : public ValueCursor<std::uint32_t> {
 public:
  explicit GeneratorCursor(Gen gen) : gen_(std::move(gen)) {}
  // `fill` returns fewer numbers than asked for only when the input has run out, so a short batch
  // marks the end. The generators in this file keep to that.
  [[nodiscard]] std::size_t next(std::span<std::uint32_t> out) override { return gen_.fill(out); }

 private:
  Gen gen_;
};

// A new generator is built on each call, so two cursors from one view share no position and each
// starts at the first number.
template <class Gen, class... Args>
std::unique_ptr<ValueCursor<std::uint32_t>> make_cursor(Args&&... args) {
  return std::make_unique<GeneratorCursor<Gen>>(Gen(std::forward<Args>(args)...));
}

// The output rows with values of a stacked merge, input after input.
// `multivalued_allowed` tells the rows-with-values view (which lists the
// rows of multivalued inputs too) from the optional view (which must never
// meet one).
class StackedRows {
 public:
  StackedRows(std::span<const ColumnIndex> indexes, const StackMergeOrder& order, bool multivalued_allowed)
      : indexes_(indexes), order_(order), multivalued_allowed_(multivalued_allowed) {}

  // Works as a small state machine that may stop in the middle of an input when `out` is full and
  // resume there on the next call. With a full input of 3 rows and then an optional one of 5 rows
  // with values in rows 1 and 4, it yields 0, 1, 2, then 3 + 1 = 4 and 3 + 4 = 7.
  std::size_t fill(std::span<std::uint32_t> out) {
    std::size_t n = 0;
    while (n < out.size()) {
      switch (mode_) {
        case Mode::NextInput:
          if (input_ == indexes_.size()) return n;
          load(input_++);
          break;
        // Here `cur_` is already an output row number, so no offset is added. In the other two
        // modes it counts from 0 within the input.
        case Mode::Range:
          while (n < out.size() && cur_ < end_) out[n++] = cur_++;
          if (cur_ == end_) mode_ = Mode::NextInput;
          break;
        case Mode::Select:
          while (n < out.size() && cur_ < end_) out[n++] = offset_ + select_->select(cur_++);
          if (cur_ == end_) mode_ = Mode::NextInput;
          break;
        case Mode::V1Rows:
          // Starts 0, 2, 2, 5 at offset 10 yield rows 10 and 12, as row 1 has equal starts.
          // `previous_start_` carries the last start over to the next row and the next batch, so
          // each step reads one start.
          while (n < out.size() && cur_ < end_) {
            const std::uint32_t next_start = starts_->get_val(cur_ + 1);
            if (previous_start_ < next_start) out[n++] = offset_ + cur_;
            previous_start_ = next_start;
            ++cur_;
          }
          if (cur_ == end_) mode_ = Mode::NextInput;
          break;
      }
    }
    return n;
  }

 private:
  enum class Mode { NextInput, Range, Select, V1Rows };

  void load(std::size_t i) {
    const ColumnIndex& index = indexes_[i];
    const auto [start, end] = order_.columnar_range(i);
    offset_ = start;
    // Set before the early return so that an absent column adds no rows and `fill` goes on to the
    // next input. Its rows still take up output numbers, since the offset of each input comes from
    // the merge order.
    mode_ = Mode::NextInput;
    if (index.is_empty()) return;
    if (index.is_full()) {
      cur_ = start;
      end_ = end;
      mode_ = Mode::Range;
      return;
    }
    if (const OptionalIndex* optional = index.optional()) {
      select_rows(*optional);
      return;
    }
    // By now the index is neither absent, full nor optional, so it is multivalued.
    // `detect_cardinality` reports Multivalued for a stack that holds one, so this fails only if a
    // caller of `merge_column_index_stacked` passes a lower cardinality.
    quorvex::check_invariant(multivalued_allowed_, "No multivalued index is allowed when stacking column index");
    const MultiValueIndex& multivalued = *index.multivalued();
    if (const MultiValueIndexV2* v2 = multivalued.v2()) {
      select_rows(v2->optional_index);
      return;
    }
    // The old layout has a start offset per row: its rows with values are
    // those whose range is not empty.
    starts_ = multivalued.v1()->start_index_column.get();
    const std::uint32_t num_starts = starts_->num_vals();
    cur_ = 0;
    // The last start is the total, so there is one row fewer than starts. The zero case keeps the
    // subtraction from wrapping and gives no rows.
    end_ = num_starts == 0 ? 0 : num_starts - 1;
    previous_start_ = num_starts == 0 ? 0 : starts_->get_val(0);
    mode_ = Mode::V1Rows;
  }

  // Used for optional inputs and for the new multivalued layout alike, as both list their rows
  // with values in an optional index. `cur_` then runs over ranks, in ascending order.
  void select_rows(const OptionalIndex& optional) {
    select_.emplace(optional);
    cur_ = 0;
    end_ = optional.num_non_null_docs();
    mode_ = Mode::Select;
  }

  std::span<const ColumnIndex> indexes_;
  const StackMergeOrder& order_;
  bool multivalued_allowed_;
  std::size_t input_ = 0;
  Mode mode_ = Mode::NextInput;
  std::uint32_t offset_ = 0;
  std::uint32_t cur_ = 0;
  std::uint32_t end_ = 0;
  std::optional<OptionalIndexSelectCursor> select_;
  const ColumnValues<std::uint32_t>* starts_ = nullptr;
  std::uint32_t previous_start_ = 0;
};

// 0, then the running value count after each stacked row with values.
class StackedOffsets {
 public:
  StackedOffsets(std::span<const ColumnIndex> indexes, const StackMergeOrder& order)
      : indexes_(indexes), order_(order) {}

  // A full input of 2 rows followed by old-layout starts 0, 3, 3, 4 gives 0, 1, 2, 5, 6. The
  // numbers have to pair with the rows of `StackedDocIdsWithValues`, one per row after the leading
  // 0, so this relies on the rows listed in a new-layout input having at least one value.
  std::size_t fill(std::span<std::uint32_t> out) {
    std::size_t n = 0;
    if (!started_ && !out.empty()) {
      started_ = true;
      out[n++] = 0;
    }
    while (n < out.size()) {
      // Also true before the first input, as both start at 0, and after an absent column, which
      // `load` leaves with nothing to read.
      if (cur_ == end_) {
        if (input_ == indexes_.size()) return n;
        load(input_++);
        continue;
      }
      if (starts_ == nullptr) {
        // One value per row.
        const std::uint32_t take = std::min<std::uint32_t>(end_ - cur_, static_cast<std::uint32_t>(out.size() - n));
        for (std::uint32_t k = 0; k < take; ++k) out[n++] = ++total_;
        cur_ += take;
        continue;
      }
      const std::uint32_t next_start = starts_->get_val(cur_ + 1);
      // Differences between starts are added to the running total, not the starts themselves,
      // because each input counts its values from its own beginning.
      const std::uint32_t count = next_start > previous_start_ ? next_start - previous_start_ : 0;
      previous_start_ = next_start;
      ++cur_;
      // Rows of the old layout without values have equal starts and no
      // entry of their own.
      if (count == 0) continue;
      total_ += count;
      out[n++] = total_;
    }
    return n;
  }

 private:
  void load(std::size_t i) {
    const ColumnIndex& index = indexes_[i];
    // Null means one value per row and selects the short path in `fill`. It must be reset here, or
    // a full or optional input would be read through the previous input's starts.
    starts_ = nullptr;
    cur_ = 0;
    end_ = 0;
    if (index.is_empty()) return;
    if (index.is_full()) {
      const auto [start, end] = order_.columnar_range(i);
      end_ = end - start;
      return;
    }
    if (const OptionalIndex* optional = index.optional()) {
      end_ = optional->num_non_null_docs();
      return;
    }
    const MultiValueIndex& multivalued = *index.multivalued();
    starts_ = multivalued.v2() != nullptr ? multivalued.v2()->start_index_column.get()
                                          : multivalued.v1()->start_index_column.get();
    const std::uint32_t num_starts = starts_->num_vals();
    end_ = num_starts == 0 ? 0 : num_starts - 1;
    // The first difference is taken against the first start, so this must be set before `fill`
    // reads the next one.
    previous_start_ = num_starts == 0 ? 0 : starts_->get_val(0);
  }

  std::span<const ColumnIndex> indexes_;
  const StackMergeOrder& order_;
  bool started_ = false;
  std::size_t input_ = 0;
  std::uint32_t cur_ = 0;
  std::uint32_t end_ = 0;
  std::uint32_t total_ = 0;
  const ColumnValues<std::uint32_t>* starts_ = nullptr;
  std::uint32_t previous_start_ = 0;
};

// The output rows whose old row has at least one value.
class ShuffledRows {
 public:
  // The walkers belong to this generator, so the row pass and the offset pass of one merge do not
  // disturb each other.
  ShuffledRows(std::span<const ColumnIndex> indexes, const ShuffleMergeOrder& order)
      : walkers_(walkers_of(indexes)), addrs_(order.iter_new_to_old_row_addrs()) {}

  std::size_t fill(std::span<std::uint32_t> out) {
    std::size_t n = 0;
    while (n < out.size() && pos_ < addrs_.size()) {
      const RowAddr addr = addrs_[pos_];
      // `pos_` is the output row and the address names the old one. If output rows 0, 1, 2 come
      // from old rows with 2, 0 and 1 values, the result is 0, 2.
      if (length(walkers_[addr.segment_ord].value_row_ids(addr.row_id)) > 0) {
        out[n++] = static_cast<std::uint32_t>(pos_);
      }
      ++pos_;
    }
    return n;
  }

 private:
  std::vector<ValueRowsWalker> walkers_;
  std::span<const RowAddr> addrs_;
  std::size_t pos_ = 0;
};

// 0, then the running value count after each output row with values.
class ShuffledOffsets {
 public:
  ShuffledOffsets(std::span<const ColumnIndex> indexes, const ShuffleMergeOrder& order)
      : walkers_(walkers_of(indexes)), addrs_(order.iter_new_to_old_row_addrs()) {}

  std::size_t fill(std::span<std::uint32_t> out) {
    std::size_t n = 0;
    // The leading 0 is written once, and only when there is room for it, so an empty `out` does
    // not lose it.
    if (!started_ && !out.empty()) {
      started_ = true;
      out[n++] = 0;
    }
    while (n < out.size() && pos_ < addrs_.size()) {
      const RowAddr addr = addrs_[pos_++];
      const std::uint32_t count = length(walkers_[addr.segment_ord].value_row_ids(addr.row_id));
      // Skips the same rows as `ShuffledRows`, which keeps one offset per listed row after the
      // leading 0. Old rows with 2, 0 and 1 values give 0, 2, 3.
      if (count == 0) continue;
      total_ += count;
      out[n++] = total_;
    }
    return n;
  }

 private:
  std::vector<ValueRowsWalker> walkers_;
  std::span<const RowAddr> addrs_;
  std::size_t pos_ = 0;
  bool started_ = false;
  std::uint32_t total_ = 0;
};

// Holds a span and a reference without owning what they point to. Sharing the view by `shared_ptr`
// keeps the view alive, not the indexes or the merge order.
class StackedOptionalIndex final : public Iterable<std::uint32_t> {
 public:
  StackedOptionalIndex(std::span<const ColumnIndex> indexes, const StackMergeOrder& order)
      : indexes_(indexes), order_(order) {}
  [[nodiscard]] std::unique_ptr<ValueCursor<std::uint32_t>> boxed_iter() const override {
    // With `false`, meeting a multivalued input throws instead of listing its rows, since an
    // optional column has room for one value per row.
    return make_cursor<StackedRows>(indexes_, order_, false);
  }

 private:
  std::span<const ColumnIndex> indexes_;
  const StackMergeOrder& order_;
};

class StackedDocIdsWithValues final : public Iterable<std::uint32_t> {
 public:
  StackedDocIdsWithValues(std::span<const ColumnIndex> indexes, const StackMergeOrder& order)
      : indexes_(indexes), order_(order) {}
  [[nodiscard]] std::unique_ptr<ValueCursor<std::uint32_t>> boxed_iter() const override {
    return make_cursor<StackedRows>(indexes_, order_, true);
  }

 private:
  std::span<const ColumnIndex> indexes_;
  const StackMergeOrder& order_;
};

class StackedStartOffsets final : public Iterable<std::uint32_t> {
 public:
  StackedStartOffsets(std::span<const ColumnIndex> indexes, const StackMergeOrder& order)
      : indexes_(indexes), order_(order) {}
  [[nodiscard]] std::unique_ptr<ValueCursor<std::uint32_t>> boxed_iter() const override {
    return make_cursor<StackedOffsets>(indexes_, order_);
  }

 private:
  std::span<const ColumnIndex> indexes_;
  const StackMergeOrder& order_;
};

// Lists the output rows with values for both optional and multivalued shuffled merges. No flag is
// needed as in the stacked case, because it just asks whether a row has values.
class ShuffledIndex final : public Iterable<std::uint32_t> {
 public:
  ShuffledIndex(std::span<const ColumnIndex> indexes, const ShuffleMergeOrder& order)
      : indexes_(indexes), order_(order) {}
  [[nodiscard]] std::unique_ptr<ValueCursor<std::uint32_t>> boxed_iter() const override {
    return make_cursor<ShuffledRows>(indexes_, order_);
  }

 private:
  std::span<const ColumnIndex> indexes_;
  const ShuffleMergeOrder& order_;
};

class ShuffledMultivaluedIndex final : public Iterable<std::uint32_t> {
 public:
  ShuffledMultivaluedIndex(std::span<const ColumnIndex> indexes, const ShuffleMergeOrder& order)
      : indexes_(indexes), order_(order) {}
  [[nodiscard]] std::unique_ptr<ValueCursor<std::uint32_t>> boxed_iter() const override {
    return make_cursor<ShuffledOffsets>(indexes_, order_);
  }

 private:
  std::span<const ColumnIndex> indexes_;
  const ShuffleMergeOrder& order_;
};

}  // namespace

Cardinality detect_cardinality_single_column_index(const ColumnIndex& column_index,
                                                   const ReadOnlyBitSet* alive_bitset) {
  const Cardinality own = column_index.get_cardinality();
  // Removing rows from a full column leaves it full, so it need not be scanned. Without a bitset
  // the column's own cardinality stands.
  if (alive_bitset == nullptr || own == Cardinality::Full) return own;
  Cardinality seen = Cardinality::Full;
  ValueRowsWalker walker(column_index);
  for (const std::uint32_t row : *alive_bitset) {
    const std::uint32_t count = length(walker.value_row_ids(row));
    // Deleted rows may have been the ones that raised the cardinality. A multivalued column whose
    // rows hold 1, 3 and 0 values, with rows 0 and 2 alive, comes out Optional; with row 0 alone
    // it comes out Full. No alive rows also give Full.
    seen = highest(seen, count == 0   ? Cardinality::Optional
                         : count == 1 ? Cardinality::Full
                                      : Cardinality::Multivalued);
    // The surviving rows cannot exceed the column's own cardinality, so the scan can end once it
    // is reached.
    if (seen == own) return own;
  }
  return seen;
}

Cardinality detect_cardinality(std::span<const ColumnIndex> column_indexes, const MergeRowOrder& merge_row_order) {
  Cardinality result = Cardinality::Full;
  if (merge_row_order.stack() != nullptr) {
    // The stacked views list the rows of each input without an alive filter, so the inputs' own
    // cardinalities decide and no rows are scanned.
    for (const ColumnIndex& index : column_indexes) result = highest(result, index.get_cardinality());
    return result;
  }
  const auto& alive_bitsets = merge_row_order.shuffled()->alive_bitsets;
  // Inputs and bitsets are matched by position; entries beyond the shorter list are not looked at.
  const std::size_t pairs = std::min(column_indexes.size(), alive_bitsets.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const ReadOnlyBitSet* alive = alive_bitsets[i] ? &*alive_bitsets[i] : nullptr;
    result = highest(result, detect_cardinality_single_column_index(column_indexes[i], alive));
    if (result == Cardinality::Multivalued) break;
  }
  return result;
}

SerializableColumnIndex merge_column_index_stacked(std::span<const ColumnIndex> column_indexes,
                                                   Cardinality cardinality, const StackMergeOrder& stack_merge_order) {
  // Counts the output rows, including those without a value, and is stored with the optional
  // index.
  const std::uint32_t num_rows = stack_merge_order.num_rows();
  switch (cardinality) {
    case Cardinality::Full:
      return SerializableColumnIndex{ColumnIndex::Full{}};
    case Cardinality::Optional:
      return SerializableColumnIndex{SerializableOptionalIndex{
          std::make_shared<const StackedOptionalIndex>(column_indexes, stack_merge_order), num_rows}};
    case Cardinality::Multivalued:
      break;
  }
  // Rows and offsets are separate views over the same inputs, each read in its own pass.
  // Old-layout inputs come out in the new layout here, since rows without values get neither a row
  // entry nor an offset.
  return SerializableColumnIndex{SerializableMultivalueIndex{
      SerializableOptionalIndex{std::make_shared<const StackedDocIdsWithValues>(column_indexes, stack_merge_order),
                                num_rows},
      std::make_shared<const StackedStartOffsets>(column_indexes, stack_merge_order)}};
}

SerializableColumnIndex merge_column_index_shuffled(std::span<const ColumnIndex> column_indexes,
                                                    Cardinality cardinality,
                                                    const ShuffleMergeOrder& shuffle_merge_order) {
  const std::uint32_t num_rows = shuffle_merge_order.num_rows();
  switch (cardinality) {
    case Cardinality::Full:
      return SerializableColumnIndex{ColumnIndex::Full{}};
    case Cardinality::Optional:
      return SerializableColumnIndex{SerializableOptionalIndex{
          std::make_shared<const ShuffledIndex>(column_indexes, shuffle_merge_order), num_rows}};
    case Cardinality::Multivalued:
      break;
  }
  // The same row view as in the optional case is paired with the running counts, so the row list
  // and the offsets follow one rule for empty rows.
  return SerializableColumnIndex{SerializableMultivalueIndex{
      SerializableOptionalIndex{std::make_shared<const ShuffledIndex>(column_indexes, shuffle_merge_order), num_rows},
      std::make_shared<const ShuffledMultivaluedIndex>(column_indexes, shuffle_merge_order)}};
}

SerializableColumnIndex merge_column_index(std::span<const ColumnIndex> column_indexes,
                                           const MergeRowOrder& merge_row_order) {
  // The cardinality must be settled first, as it decides which views are built. A null `stack()`
  // is taken to mean a shuffled order, so `shuffled()` is then used without a check.
  const Cardinality cardinality = detect_cardinality(column_indexes, merge_row_order);
  if (const StackMergeOrder* stack = merge_row_order.stack()) {
    return merge_column_index_stacked(column_indexes, cardinality, *stack);
  }
  return merge_column_index_shuffled(column_indexes, cardinality, *merge_row_order.shuffled());
}

}  // namespace tessary::columnar
