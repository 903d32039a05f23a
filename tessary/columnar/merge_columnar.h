// Merges the columnar files of several segments into the file of the
// segment they become, rows in the given order.
//
// Columns of one name and type category (numerical, bytes, text, bool,
// address, date) are merged into one output column, written in (name,
// category) order through the same container writer as a fresh file. The
// output type is the required one when the schema names it, else the
// inputs' one type, else (numerical columns of several types) the narrowest
// of I64, U64 and F64 that holds every input's extremes. Inputs whose
// values all sit in deleted rows are left out and play no part in the type;
// a group left with no input and no required type gives no column. Inputs
// are converted through views; nothing is copied or materialized but each
// dictionary column's ordinal mapping. A merge of files without columns
// gives the zero-column file with the merged row count. What a merged file
// holds: docs/format/tessary_columnar.md, "Merged files".
//
// Borrows the readers and the output for the call; one thread. The output
// holds a complete file only when the call succeeds.
//
// Errors (I/O errors): two required types of one name and category
// (InvalidInput "Required column conflicts with another required column of
// the same type category."); an input column the output type cannot hold
// (InvalidInput with an empty message for numbers, "Cannot coerce column of
// type `{}` to `{}`" otherwise); an order that does not fit the inputs (a
// stacked order of other row counts, a row address naming no input row or
// a deleted one: InvalidInput); the inputs' read errors and the output's
// write errors, unchanged, after which nothing more is written. Broken
// internal invariants throw `quorvex::InvariantViolation`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessary/columnar/column_type.h"
#include "tessary/columnar/columnar_reader.h"
#include "tessary/columnar/merge_row_order.h"
#include "tessary/common/writer.h"

namespace tessary::columnar {

enum class ColumnTypeCategory : std::uint8_t { Numerical = 0, Bytes = 1, Str = 2, Bool = 3, IpAddr = 4, DateTime = 5 };

[[nodiscard]] ColumnTypeCategory column_type_category(ColumnType type) noexcept;

[[nodiscard]] IoResult<void> merge_columnar(std::span<const std::shared_ptr<const ColumnarReader>> columnar_readers,
                                            std::span<const std::pair<std::string, ColumnType>> required_columns,
                                            const MergeRowOrder& merge_row_order, Write& output);

// Whether input `input`'s column keeps no value once deleted rows are gone.
[[nodiscard]] bool is_empty_after_merge(const MergeRowOrder& merge_row_order, const DynamicColumn& column,
                                        std::size_t input);

// The narrowest numerical type holding every column's extremes. Every
// column must be numerical.
[[nodiscard]] NumericalType merged_numerical_columns_type(std::span<const DynamicColumn* const> columns);

// `column` as a column of `target`, a view over its values.
[[nodiscard]] IoResult<DynamicColumn> coerce_column(ColumnType target, const DynamicColumn& column);

}  // namespace tessary::columnar
