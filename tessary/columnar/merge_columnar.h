// Merges the columnar files of several segments into the file of the
// segment they become, rows in the given order.
//
// Only files without columns can be merged so far: when no column is
// required and every input's directory is empty, the output is the
// zero-column file with the merged row count. Anything else fails with an
// I/O error of kind InvalidInput before a byte is written.
//
// Borrows the readers and the output for the call; one thread. The output
// holds a complete file only when the call succeeds; its write errors are
// returned as they come.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessary/columnar/column_type.h"
#include "tessary/columnar/columnar_reader.h"
#include "tessary/columnar/merge_row_order.h"
#include "tessary/common/writer.h"

namespace tessary::columnar {

[[nodiscard]] IoResult<void> merge_columnar(std::span<const std::shared_ptr<const ColumnarReader>> columnar_readers,
                                            std::span<const std::pair<std::string, ColumnType>> required_columns,
                                            const MergeRowOrder& merge_row_order, Write& output);

}  // namespace tessary::columnar
