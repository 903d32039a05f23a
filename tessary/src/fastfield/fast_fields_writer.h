// The fast-field (column) writer of a segment being written.
//
// Every fast field of the schema gets columns named after it: a typed field
// declares one column of its type at creation (Str for text and facets,
// whose values are sorted within a document, Bytes, U64, I64, F64, Bool,
// DateTime, IpAddr); a JSON field declares nothing and records each leaf
// under its path, the field name and every object key joined by 0x01 (with
// the field's expand-dots option, dots inside keys split too; the field
// name never is). Array levels add nothing to a path. A leaf more than 19
// arrays and objects below a field's own object is dropped. Dates are cut
// to the field's precision, except inside JSON. A text or JSON field whose
// fast option names a tokenizer records one value per token. Facet, bytes,
// IP address and pre-tokenized leaves inside JSON are skipped, as the
// indexing of JSON fields skips them; the rest of the document is kept.
//
// A number of another type in a declared numeric column is converted when
// the conversion is exact and dropped otherwise (column_writers.h). Column
// layout in the file: docs/format/tessary_columnar.md.
//
// `mem_usage` is the column writer's; an empty one counts 7,340,224 bytes.
//
// Belongs to the one thread of its segment writer.
//
// Errors (`TessaryError`): creation with a fast-field tokenizer name the
// manager does not hold is InvalidArgument "Tokenizer {} not found" (the
// name in quoted debug form). Recording that would take the column arena
// past its 4,096 pages is InternalError with the arena's text ("assertion
// failed: page_id < 4096"); values of that document may be half recorded,
// so the writer must be dropped. `serialize` returns the output's I/O
// errors as IoError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessary/columnar/columnar_writer.h"
#include "tessary/common/datetime.h"
#include "tessary/common/json_path_writer.h"
#include "tessary/common/writer.h"
#include "tessary/src/document/compact_doc.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/tokenizer/text_analyzer.h"
#include "tessary/src/tokenizer/tokenizer_manager.h"

namespace tessary::fastfield {

// Containers a JSON leaf may sit below its field's own object, plus one.
inline constexpr std::uint32_t JSON_DEPTH_LIMIT = 20;

class FastFieldsWriter {
 public:
  // A writer for `schema`, taking fast-field tokenizers from
  // `tokenizer_manager` (the index's fast-field tokenizer manager).
  [[nodiscard]] static TessaryResult<FastFieldsWriter> from_schema_and_tokenizer_manager(
      const Schema& schema, const tokenizer::TokenizerManager& tokenizer_manager);

  FastFieldsWriter(FastFieldsWriter&&) noexcept = default;
  FastFieldsWriter& operator=(FastFieldsWriter&&) noexcept = default;

  // Records every fast value of `document` under the row `num_docs()`, in
  // the document's order; on success the next document gets the next row.
  [[nodiscard]] TessaryResult<void> add_document(const document::CompactDoc& document);
  // Records one value of `field` for row `doc`; nothing for a field that is
  // not fast. May throw the arena's `InvariantViolation` (see above), which
  // `add_document` turns into an error.
  void add_doc_value(std::uint32_t doc, Field field, const document::CompactDocValue& value);

  [[nodiscard]] std::uint32_t num_docs() const noexcept { return num_docs_; }
  [[nodiscard]] std::size_t mem_usage() const noexcept { return columnar_writer_.mem_usage(); }
  // Writes the columnar file of every document added so far to `output`.
  // Consumes the writer; `output` is neither flushed nor terminated.
  [[nodiscard]] TessaryResult<void> serialize(Write& output) &&;

 private:
  explicit FastFieldsWriter(std::size_t num_fields);

  void record_leaf(std::uint32_t doc, Field field, const document::ReferenceValueLeaf& leaf);
  void record_json_value(std::uint32_t doc, Field field, const document::CompactDocValue& value,
                         std::uint32_t budget);
  void record_json_obj(std::uint32_t doc, Field field, document::CompactDocObjectIter object, std::uint32_t budget);
  // Records `text` under `column`, token by token when `field` has a
  // fast-field tokenizer.
  void record_text(std::uint32_t doc, Field field, std::string_view column, std::string_view text);

  columnar::ColumnarWriter columnar_writer_;
  std::vector<std::optional<std::string>> fast_field_names_;
  std::vector<std::optional<tokenizer::TextAnalyzer>> per_field_tokenizer_;
  std::vector<DateTimePrecision> date_precisions_;
  std::vector<bool> expand_dots_;
  JsonPathWriter json_path_buffer_;
  std::uint32_t num_docs_ = 0;
};

}  // namespace tessary::fastfield
