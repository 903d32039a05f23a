// The fast-field (column) writer of a segment being written.
//
// This writer serves schemas without fast fields only: it counts the
// documents it is given and records no value in its column writer, so
// `serialize` writes a columnar file of zero columns whose row count is
// that document count (byte layout: docs/format/tessary_columnar.md): the
// 32-byte empty sorted-string table as the column directory, then the
// 20-byte footer, 52 bytes in all. A schema that declares a fast field is
// refused at creation with `InvalidArgument`, so no segment is written that
// silently lacks its columns. Facet fields, which every schema keeps as
// columns without declaring it, are accepted; their columns are not
// written yet.
//
// `mem_usage` is the column writer's: what an empty one holds, from the
// start of the segment writer's memory estimate.
//
// Belongs to the one thread of its segment writer. Errors: the output's
// I/O errors, as `TessaryError::IoError`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessary/columnar/columnar_writer.h"
#include "tessary/common/writer.h"
#include "tessary/src/document/compact_doc.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/tokenizer/tokenizer_manager.h"

namespace tessary::fastfield {

class FastFieldsWriter {
 public:
  // A writer for `schema`; InvalidArgument when a field is declared fast.
  [[nodiscard]] static TessaryResult<FastFieldsWriter> from_schema_and_tokenizer_manager(
      const Schema& schema, const tokenizer::TokenizerManager& tokenizer_manager);

  // Gives `document` the next row.
  [[nodiscard]] TessaryResult<void> add_document(const document::CompactDoc& document);
  [[nodiscard]] std::uint32_t num_docs() const noexcept { return num_docs_; }
  [[nodiscard]] std::size_t mem_usage() const noexcept { return columnar_writer_.mem_usage(); }
  // Writes the columnar file of every document added so far to `output`.
  // Consumes the writer; `output` is neither flushed nor terminated.
  [[nodiscard]] TessaryResult<void> serialize(Write& output) &&;

 private:
  FastFieldsWriter() = default;

  columnar::ColumnarWriter columnar_writer_;
  std::uint32_t num_docs_ = 0;
};

}  // namespace tessary::fastfield
