// The fast fields of one segment as its readers see them: the shared
// columnar file reader and the schema. Resolving field names to columns
// comes with the fast fields of schemas that declare them.
//
// Immutable; copies share the reader; any thread.
//
// Errors: those of `ColumnarReader::open`, unchanged.
#pragma once

#include <memory>

#include "tessary/common/file_slice.h"
#include "tessary/common/io_error.h"
#include "tessary/common/writer.h"
#include "tessary/columnar/columnar_reader.h"
#include "tessary/src/schema/schema.h"

namespace tessary::fastfield {

class FastFieldReaders {
 public:
  [[nodiscard]] static IoResult<FastFieldReaders> open(const FileSlice& fast_field_file, Schema schema);

  [[nodiscard]] const std::shared_ptr<const columnar::ColumnarReader>& columnar() const noexcept { return columnar_; }
  [[nodiscard]] const Schema& schema() const noexcept { return schema_; }

 private:
  FastFieldReaders(std::shared_ptr<const columnar::ColumnarReader> columnar, Schema schema)
      : columnar_(std::move(columnar)), schema_(std::move(schema)) {}

  std::shared_ptr<const columnar::ColumnarReader> columnar_;
  Schema schema_;
};

}  // namespace tessary::fastfield
