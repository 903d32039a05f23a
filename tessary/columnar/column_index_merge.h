// The column index of a merged column, built from the inputs' indexes and
// the merge row order.
//
// The merged index is as low a cardinality as the surviving rows allow:
// stacked, the highest of the inputs (an absent column with rows counts as
// Optional); shuffled, each input judged by its alive rows only, so that
// deleting the rows without a value can turn an Optional input Full.
//
// Nothing is materialized: the row lists and start offsets of the result
// are lazy views over the inputs, and every `boxed_iter` starts over, so
// the index and value serializers may pass over them as often as they
// need.
//
// Ownership: the views borrow `column_indexes` and the order, which must
// outlive the returned index. Thread safety: the inputs are immutable;
// a view's cursors belong to one thread each.
//
// Errors: none. A multivalued input reaching the stacked optional view
// (which `detect_cardinality` rules out) throws `quorvex::InvariantViolation`
// "No multivalued index is allowed when stacking column index". The caller
// passes one index per input, one running total per stacked input and row
// addresses naming existing inputs and rows.
#pragma once

#include <span>

#include "tessary/columnar/column_index.h"
#include "tessary/columnar/merge_row_order.h"
#include "tessary/common/bitset.h"

namespace tessary::columnar {

// The cardinality one input contributes given its alive rows (none: no
// deletions). Scanning stops as soon as the answer reaches the index's own.
[[nodiscard]] Cardinality detect_cardinality_single_column_index(const ColumnIndex& column_index,
                                                                 const ReadOnlyBitSet* alive_bitset);

[[nodiscard]] Cardinality detect_cardinality(std::span<const ColumnIndex> column_indexes,
                                             const MergeRowOrder& merge_row_order);

[[nodiscard]] SerializableColumnIndex merge_column_index(std::span<const ColumnIndex> column_indexes,
                                                         const MergeRowOrder& merge_row_order);

[[nodiscard]] SerializableColumnIndex merge_column_index_stacked(std::span<const ColumnIndex> column_indexes,
                                                                 Cardinality cardinality,
                                                                 const StackMergeOrder& stack_merge_order);
[[nodiscard]] SerializableColumnIndex merge_column_index_shuffled(std::span<const ColumnIndex> column_indexes,
                                                                  Cardinality cardinality,
                                                                  const ShuffleMergeOrder& shuffle_merge_order);

}  // namespace tessary::columnar
