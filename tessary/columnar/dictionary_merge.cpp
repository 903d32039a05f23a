/*
 * Merges the string or byte columns of several inputs into one column. The input dictionaries are
 * walked as a single sorted stream; each term kept gets the next new ordinal, recorded for every
 * input that holds it. Only when that mapping is complete does the value serializer pull the old
 * ordinals through it, by a cursor that either concatenates the inputs or follows a row-by-row
 * order. Inputs are known throughout by their position in the column list, so absent columns keep
 * their place in every per-input list.
 */
#include "tessary/columnar/dictionary_merge.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "tessary/columnar/serialize_column.h"
#include "tessary/columnar/value_rows_walker.h"

namespace tessary::columnar {
namespace {

// The merged column's ordinals: each input's old ordinals through its
// mapping, in the order the merged index assigns value rows.
class RemappedTermOrdinalsValues final : public Iterable<std::uint64_t> {
 public:
  RemappedTermOrdinalsValues(std::span<const std::optional<BytesColumn>> bytes_columns,
                             const TermOrdinalMapping& term_ord_mapping, const MergeRowOrder& merge_row_order)
      : bytes_columns_(bytes_columns), term_ord_mapping_(term_ord_mapping), merge_row_order_(merge_row_order) {}

  // Each call starts a fresh cursor at the first value, so the serializer can read the values more
  // than once.
  [[nodiscard]] std::unique_ptr<ValueCursor<std::uint64_t>> boxed_iter() const override {
    if (merge_row_order_.stack() != nullptr) return std::make_unique<StackedCursor>(*this);
    return std::make_unique<ShuffledCursor>(*this);
  }

 private:
  // Stacking keeps every value row in input order, so whole batches are copied from one input
  // after another and no column index is consulted.
  class StackedCursor final : public ValueCursor<std::uint64_t> {
   public:
    explicit StackedCursor(const RemappedTermOrdinalsValues& values) : values_(values) {}
    [[nodiscard]] std::size_t next(std::span<std::uint64_t> out) override {
      while (true) {
        if (current_) {
          const std::size_t n = current_->next(out);
          // The batch arrives as old ordinals and is rewritten in place. Each ordinal must be
          // below its input's term count, which is the size of the mapping.
          for (std::size_t i = 0; i < n; ++i) out[i] = mapping_[out[i]];
          // Zero values for a non-empty `out` means this input is exhausted. An empty `out` also
          // yields zero, and must return here or an unfinished input would be dropped.
          if (n > 0 || out.empty()) return n;
          current_.reset();
        }
        const auto& columns = values_.bytes_columns_;
        while (input_ < columns.size() && !columns[input_]) ++input_;
        if (input_ == columns.size()) return 0;
        // The mapping and the cursor change together, since the same ordinal names different terms
        // in different inputs.
        mapping_ = values_.term_ord_mapping_.get_segment(input_);
        current_ = columns[input_++]->term_ord_column.values()->iter();
      }
    }

   private:
    const RemappedTermOrdinalsValues& values_;
    std::size_t input_ = 0;
    std::span<const std::uint64_t> mapping_;
    std::unique_ptr<ValueCursor<std::uint64_t>> current_;
  };

  // Follows the new row order and emits all values of one old row before taking the next address.
  // The position inside a row survives between calls: with room for 2 values, a row owning value
  // rows 5 to 7 gives 5 and 6 now and 7 on the next call.
  class ShuffledCursor final : public ValueCursor<std::uint64_t> {
   public:
    explicit ShuffledCursor(const RemappedTermOrdinalsValues& values)
        : values_(values), addrs_(values.merge_row_order_.shuffled()->iter_new_to_old_row_addrs()) {
      // One walker per input, absent ones included, because the walkers are indexed by segment
      // ordinal.
      walkers_.reserve(values.bytes_columns_.size());
      for (const auto& column : values.bytes_columns_) {
        walkers_.emplace_back(column ? column->term_ord_column.index() : empty_index());
      }
    }
    [[nodiscard]] std::size_t next(std::span<std::uint64_t> out) override {
      std::size_t n = 0;
      while (n < out.size()) {
        if (cur_ < end_) {
          out[n++] = mapping_[ordinals_->get_val(cur_++)];
          continue;
        }
        if (pos_ == addrs_.size()) break;
        const RowAddr addr = addrs_[pos_++];
        const std::optional<BytesColumn>& column = values_.bytes_columns_[addr.segment_ord];
        // The current range is already used up here, so skipping leads straight to the next
        // address. A row without values does the same through an empty range.
        if (!column) continue;
        const U32Range range = walkers_[addr.segment_ord].value_row_ids(addr.row_id);
        ordinals_ = column->term_ord_column.values().get();
        mapping_ = values_.term_ord_mapping_.get_segment(addr.segment_ord);
        cur_ = range.start;
        end_ = range.end;
      }
      return n;
    }

   private:
    // Never destroyed: a merge thread may still be walking while the exit
    // handlers destroy statics.
    static const ColumnIndex& empty_index() {
      static const ColumnIndex* const EMPTY = new ColumnIndex(ColumnIndex::Empty{});
      return *EMPTY;
    }
    const RemappedTermOrdinalsValues& values_;
    std::span<const RowAddr> addrs_;
    std::vector<ValueRowsWalker> walkers_;
    std::size_t pos_ = 0;
    const ColumnValues<std::uint64_t>* ordinals_ = nullptr;
    std::span<const std::uint64_t> mapping_;
    std::uint32_t cur_ = 0;
    std::uint32_t end_ = 0;
  };

  // Borrowed, as are the cursors' references to this object: columns, mapping and order must
  // outlive every cursor.
  std::span<const std::optional<BytesColumn>> bytes_columns_;
  const TermOrdinalMapping& term_ord_mapping_;
  const MergeRowOrder& merge_row_order_;
};

}  // namespace

BitSet compute_term_bitset(const BytesColumn& column, const ReadOnlyBitSet& alive_bitset) {
  const auto num_terms = static_cast<std::uint32_t>(column.dictionary->num_terms());
  BitSet bits = BitSet::with_max_value(num_terms);
  const Column<std::uint64_t>& ordinals = column.term_ord_column;
  const ColumnValues<std::uint64_t>& values = *ordinals.values();
  // An alive set longer than the column names no row of it.
  const std::uint32_t num_docs = ordinals.num_docs();
  ValueRowsWalker walker(ordinals.index());
  for (const std::uint32_t row : alive_bitset) {
    // Stopping at the first row past the end relies on the set yielding its rows in ascending
    // order.
    if (row >= num_docs) break;
    const U32Range range = walker.value_row_ids(row);
    for (std::uint32_t v = range.start; v < range.end; ++v) bits.insert(static_cast<std::uint32_t>(values.get_val(v)));
  }
  return bits;
}

bool is_term_present(std::span<const std::optional<BitSet>> term_bitsets, const TermMerger& merger) {
  // One holder is enough. An absent column has no bitset either, but its stream is empty, so it
  // never appears among the matches.
  for (const auto& [segment_ord, term_ord] : merger.matching_segments()) {
    const std::optional<BitSet>& bitset = term_bitsets[segment_ord];
    if (!bitset || bitset->contains(static_cast<std::uint32_t>(term_ord))) return true;
  }
  return false;
}

// With inputs {a, c} and {b, c}, the new ordinals are a = 0, b = 1, c = 2 and the mappings [0, 2]
// and [1, 2]. If only deleted rows use b, it is left out, c becomes 1, and b's entry stays 0,
// which no alive row reads.
IoResult<TermOrdinalMapping> serialize_merged_dict(std::span<const std::optional<BytesColumn>> bytes_columns,
                                                   const MergeRowOrder& merge_row_order, Write& output) {
  TermOrdinalMapping mapping;
  std::vector<TermsWithSegmentOrd> streams;
  streams.reserve(bytes_columns.size());
  for (std::size_t i = 0; i < bytes_columns.size(); ++i) {
    if (bytes_columns[i]) {
      const auto& dictionary = *bytes_columns[i]->dictionary;
      // Every key takes at least one byte of the table; a larger count is
      // damage and must not size the mapping.
      if (dictionary.num_terms() > dictionary.num_bytes() || dictionary.num_terms() > UINT32_MAX) {
        return quorvex::make_error(invalid_data("Column dictionary counts more terms than its bytes hold"));
      }
      mapping.add_segment(dictionary.num_terms());
      ASSIGN_OR_RETURN(auto stream, dictionary.stream());
      streams.push_back(TermsWithSegmentOrd{std::move(stream), i});
    } else {
      // An empty mapping and an empty stream hold the place of an absent column, so later inputs
      // keep their ordinals.
      mapping.add_segment(0);
      streams.push_back(TermsWithSegmentOrd{sstable::Streamer<sstable::VoidSSTable>::empty(), i});
    }
  }

  // In a shuffled merge, the terms each input with deletions still uses.
  std::vector<std::optional<BitSet>> term_bitsets;
  // In a stacked merge the list stays empty, which turns the term filter below off.
  if (const ShuffleMergeOrder* shuffled = merge_row_order.shuffled()) {
    term_bitsets.resize(bytes_columns.size());
    for (std::size_t i = 0; i < bytes_columns.size(); ++i) {
      if (!bytes_columns[i] || i >= shuffled->alive_bitsets.size() || !shuffled->alive_bitsets[i]) continue;
      term_bitsets[i] = compute_term_bitset(*bytes_columns[i], *shuffled->alive_bitsets[i]);
    }
  }

  TermMerger merger(std::move(streams));
  auto writer = sstable::Dictionary<sstable::VoidSSTable>::builder(&output);
  std::vector<std::uint8_t> previous_key;
  bool has_previous = false;
  std::uint64_t new_ord = 0;
  while (true) {
    ASSIGN_OR_RETURN(const bool advanced, merger.advance());
    if (!advanced) break;
    // This must come before the filter and the registration: both use the old ordinal as an index
    // into storage sized by the counted terms.
    for (const auto& [segment_ord, old_ord] : merger.matching_segments()) {
      if (old_ord >= mapping.get_segment(segment_ord).size()) {
        return quorvex::make_error(invalid_data("Column dictionary holds more terms than it counts"));
      }
    }
    // A dropped term does not advance `new_ord`, so the new ordinals stay dense and equal each
    // key's position in the written dictionary.
    if (!term_bitsets.empty() && !is_term_present(term_bitsets, merger)) continue;
    const auto key = merger.key();
    // Sorted inputs give strictly rising keys; a damaged dictionary must
    // not reach the writer, which refuses them as a programming error.
    if (has_previous &&
        !std::lexicographical_compare(previous_key.begin(), previous_key.end(), key.begin(), key.end())) {
      return quorvex::make_error(invalid_data("Column dictionary keys do not ascend"));
    }
    previous_key.assign(key.begin(), key.end());
    has_previous = true;
    TRY(writer.insert(key));
    for (const auto& [segment_ord, old_ord] : merger.matching_segments()) {
      mapping.register_from_to(segment_ord, old_ord, new_ord);
    }
    ++new_ord;
  }
  TRY(std::move(writer).finish());
  return mapping;
}

IoResult<void> merge_bytes_or_str_column(const SerializableColumnIndex& column_index,
                                         std::span<const std::optional<BytesColumn>> bytes_columns,
                                         const MergeRowOrder& merge_row_order, Write& output) {
  CountingWriter<Write*> counting(&output);
  ASSIGN_OR_RETURN(const TermOrdinalMapping mapping, serialize_merged_dict(bytes_columns, merge_row_order, counting));
  // Taken after the dictionary is finished and before the column is written through the same
  // counter, so it covers the dictionary bytes alone. The counter starts at zero here, whatever
  // `output` already holds.
  const auto dictionary_num_bytes = static_cast<std::uint32_t>(counting.written_bytes());
  const RemappedTermOrdinalsValues values(bytes_columns, mapping, merge_row_order);
  TRY(serialize_column_mappable_to_u64(column_index, values, counting));
  return write_u32_le(dictionary_num_bytes, counting);
}

}  // namespace tessary::columnar
