// The merge of Str and Bytes columns: their dictionaries become one (the
// union of the terms in byte order, less the terms that only deleted rows
// use), and each input's ordinals are remapped to it while they stream into
// the value serializer.
//
// Column bytes: [merged dictionary][column index][ordinals][u32 column
// index length][u32 dictionary length], as a freshly written column
// (layout: docs/format/tessary_columnar.md).
//
// Memory per column: one u64 per term of every input dictionary and, in a
// shuffled merge, one bit per term of every input with deletions.
//
// Ownership: borrows the columns, the merged index and the order for the
// call. Thread safety: one thread. Errors: the dictionary streams' and the
// output's I/O errors, returned at once (the output then holds a partial
// column); an input dictionary whose keys do not ascend, or whose term
// count disagrees with its keys or exceeds its bytes, is InvalidData, found
// before any mapping entry is written out of its list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessary/columnar/column_index.h"
#include "tessary/columnar/dynamic_column.h"
#include "tessary/columnar/iterable.h"
#include "tessary/columnar/merge_row_order.h"
#include "tessary/columnar/term_merger.h"
#include "tessary/common/bitset.h"
#include "tessary/common/writer.h"

namespace tessary::columnar {

// Per input, old term ordinal -> new term ordinal (0 for a term left out).
class TermOrdinalMapping {
 public:
  void add_segment(std::size_t num_terms) { per_segment_new_term_ordinals_.emplace_back(num_terms, 0); }
  void register_from_to(std::size_t segment_ord, std::uint64_t from_ord, std::uint64_t to_ord) {
    per_segment_new_term_ordinals_[segment_ord][from_ord] = to_ord;
  }
  [[nodiscard]] std::span<const std::uint64_t> get_segment(std::size_t segment_ord) const {
    return per_segment_new_term_ordinals_[segment_ord];
  }

 private:
  std::vector<std::vector<std::uint64_t>> per_segment_new_term_ordinals_;
};

// The terms that at least one alive row of `column` uses.
[[nodiscard]] BitSet compute_term_bitset(const BytesColumn& column, const ReadOnlyBitSet& alive_bitset);

// Whether an input holding the merger's key has no deletions (no bitset) or
// uses the key in an alive row.
[[nodiscard]] bool is_term_present(std::span<const std::optional<BitSet>> term_bitsets, const TermMerger& merger);

// Writes the merged dictionary; returns each input's ordinal mapping.
[[nodiscard]] IoResult<TermOrdinalMapping> serialize_merged_dict(
    std::span<const std::optional<BytesColumn>> bytes_columns, const MergeRowOrder& merge_row_order, Write& output);

// Writes the whole merged column. `column_index` is the merged index of
// the columns' indexes (an absent column counting as empty).
[[nodiscard]] IoResult<void> merge_bytes_or_str_column(const SerializableColumnIndex& column_index,
                                                       std::span<const std::optional<BytesColumn>> bytes_columns,
                                                       const MergeRowOrder& merge_row_order, Write& output);

}  // namespace tessary::columnar
