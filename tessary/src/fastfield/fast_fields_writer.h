// The fast-field (column) writer of a segment being written.
//
// This writer serves schemas without fast fields only: it counts the
// documents it is given, records no value, and `serialize` writes a
// columnar file of zero columns whose row count is that document count
// (byte layout: docs/format/tessary_columnar.md): the 32-byte empty
// sorted-string table as the column directory, then the 20-byte footer,
// 52 bytes in all. A schema that declares a fast field is refused at
// creation with `InvalidArgument`, so no segment is written that silently
// lacks its columns. Facet fields, which every schema keeps as columns
// without declaring it, are accepted; their columns are not written yet.
//
// `mem_usage` reports what an empty column recorder holds (one arena page
// and six maps of four slots with one page each), the figure the segment
// writer's memory estimate counts from its start.
//
// Belongs to the one thread of its segment writer. Errors: the output's
// I/O errors, as `TessaryError::IoError`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tessary/common/writer.h"
#include "tessary/src/document/compact_doc.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/tokenizer/tokenizer_manager.h"

namespace tessary::fastfield {

// What an empty column recorder holds: 7 arena pages of 1 MiB and 6 maps
// of 4 slots of 8 bytes.
inline constexpr std::size_t EMPTY_COLUMNAR_WRITER_MEM_USAGE = 7 * 1'048'576 + 6 * 4 * 8;

class FastFieldsWriter {
 public:
  // A writer for `schema`; InvalidArgument when a field is declared fast.
  [[nodiscard]] static TessaryResult<FastFieldsWriter> from_schema_and_tokenizer_manager(
      const Schema& schema, const tokenizer::TokenizerManager& tokenizer_manager);

  // Gives `document` the next row.
  [[nodiscard]] TessaryResult<void> add_document(const document::CompactDoc& document);
  [[nodiscard]] std::uint32_t num_docs() const noexcept { return num_docs_; }
  [[nodiscard]] std::size_t mem_usage() const noexcept { return EMPTY_COLUMNAR_WRITER_MEM_USAGE; }
  // Writes the columnar file of every document added so far to `output`.
  // Consumes the writer; `output` is neither flushed nor terminated.
  [[nodiscard]] TessaryResult<void> serialize(Write& output) &&;

 private:
  FastFieldsWriter() = default;

  std::uint32_t num_docs_ = 0;
};

// Writes the columnar file of zero columns and `num_docs` rows.
[[nodiscard]] IoResult<void> write_empty_columnar(std::uint32_t num_docs, Write& output);

}  // namespace tessary::fastfield
