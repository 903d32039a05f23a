// The least reader of a segment's columnar file (".fast"): it checks the
// footer, opens the column directory and gives the row count. Listing and
// opening columns belongs to the full column reader that replaces this one
// with the same `open` and `num_docs`.
//
// Immutable after `open`; shares the file's bytes; any thread.
//
// Errors (I/O errors of kind InvalidData unless passed on): a file shorter
// than its footer, or a directory length beyond the file: "columnar file
// shorter than its footer or directory"; another magic or a version other
// than 1 and 2: "Invalid data"; the directory's own errors, unchanged.
#pragma once

#include <cstdint>

#include "tessary/common/file_slice.h"
#include "tessary/common/io_error.h"
#include "tessary/common/writer.h"
#include "tessary/sstable/dictionary.h"
#include "tessary/sstable/sstable.h"

namespace tessary::fastfield {

class ColumnarReader {
 public:
  [[nodiscard]] static IoResult<ColumnarReader> open(const FileSlice& file);

  [[nodiscard]] std::uint32_t num_docs() const noexcept { return num_docs_; }
  [[nodiscard]] std::uint32_t format_version() const noexcept { return format_version_; }
  // The number of columns in the directory.
  [[nodiscard]] std::uint64_t num_columns() const { return column_dictionary_.num_terms(); }

 private:
  ColumnarReader(sstable::Dictionary<sstable::RangeSSTable> column_dictionary, std::uint32_t num_docs,
                 std::uint32_t format_version)
      : column_dictionary_(std::move(column_dictionary)), num_docs_(num_docs), format_version_(format_version) {}

  sstable::Dictionary<sstable::RangeSSTable> column_dictionary_;
  std::uint32_t num_docs_ = 0;
  std::uint32_t format_version_ = 0;
};

}  // namespace tessary::fastfield
