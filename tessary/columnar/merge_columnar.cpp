#include "tessary/columnar/merge_columnar.h"

#include "tessary/columnar/columnar_serializer.h"

namespace tessary::columnar {

IoResult<void> merge_columnar(std::span<const std::shared_ptr<const ColumnarReader>> columnar_readers,
                              std::span<const std::pair<std::string, ColumnType>> required_columns,
                              const MergeRowOrder& merge_row_order, Write& output) {
  bool has_columns = !required_columns.empty();
  for (const auto& reader : columnar_readers) has_columns = has_columns || reader->num_columns() > 0;
  if (has_columns) {
    return quorvex::make_error(
        quorvex::IoError(quorvex::IoErrorKind::InvalidInput, "Merging columnar files that hold columns is not supported"));
  }
  ColumnarSerializer serializer(output);
  return std::move(serializer).finalize(merge_row_order.num_rows());
}

}  // namespace tessary::columnar
