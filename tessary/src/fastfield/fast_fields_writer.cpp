#include "tessary/src/fastfield/fast_fields_writer.h"

#include <fmt/format.h>

namespace tessary::fastfield {

TessaryResult<FastFieldsWriter> FastFieldsWriter::from_schema_and_tokenizer_manager(
    const Schema& schema, const tokenizer::TokenizerManager& /*tokenizer_manager*/) {
  for (const auto& [field, entry] : schema.fields()) {
    // Facets are columns by nature rather than by declaration; their
    // columns are recorded once fast fields are.
    if (entry->is_fast() && entry->field_type().kind() != FieldType::Kind::Facet) {
      return quorvex::make_error(TessaryError::invalid_argument(
          fmt::format("Fast fields are not supported by this segment writer (field {})", entry->name())));
    }
  }
  return FastFieldsWriter();
}

TessaryResult<void> FastFieldsWriter::add_document(const document::CompactDoc& /*document*/) {
  num_docs_ += 1;
  return {};
}

TessaryResult<void> FastFieldsWriter::serialize(Write& output) && {
  auto written = columnar_writer_.serialize(num_docs_, output);
  if (!written) return quorvex::make_error(TessaryError(std::move(written).error()));
  return {};
}

}  // namespace tessary::fastfield
