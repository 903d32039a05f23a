#include "tessary/src/fastfield/fast_fields_writer.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "tessary/sstable/sstable.h"
#include "tessary/sstable/writer.h"
#include "tessary/src/fastfield/columnar_footer.h"

namespace tessary::fastfield {

TessaryResult<FastFieldsWriter> FastFieldsWriter::from_schema_and_tokenizer_manager(
    const Schema& schema, const tokenizer::TokenizerManager& /*tokenizer_manager*/) {
  for (const auto& [field, entry] : schema.fields()) {
    // Facets are columns by nature rather than by declaration; their
    // columns come with the full column writer.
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
  auto written = write_empty_columnar(num_docs_, output);
  if (!written) return quorvex::make_error(TessaryError(std::move(written).error()));
  return {};
}

IoResult<void> write_empty_columnar(std::uint32_t num_docs, Write& output) {
  sstable::Writer<sstable::RangeSSTable, VecSink> directory{VecSink()};
  auto finished = std::move(directory).finish();
  if (!finished) return quorvex::make_error(std::move(finished).error());
  const std::vector<std::uint8_t> directory_bytes = finished->take();
  TRY(output.write_all(directory_bytes));
  const std::array<std::uint8_t, COLUMNAR_FOOTER_LEN> footer =
      encode_columnar_footer(ColumnarFooter{directory_bytes.size(), num_docs, COLUMNAR_FORMAT_VERSION});
  return output.write_all(footer);
}

}  // namespace tessary::fastfield
