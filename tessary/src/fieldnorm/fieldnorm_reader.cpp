/*
 * Opens the field norm sections of a segment as readers, one field at a time. `FieldNormReaders`
 * opens the composite file once and shares it, so a `get_field` call only looks the section up and
 * reads its bytes. `get_field_checked` runs the same path and then compares the length with the
 * segment's document count.
 */
#include "tessary/src/fieldnorm/fieldnorm_reader.h"

#include <fmt/format.h>

namespace tessary::fieldnorm {

TessaryResult<FieldNormReader> FieldNormReader::open(const FileSlice& section) {
  auto bytes = section.read_bytes();
  if (!bytes) return quorvex::make_error(TessaryError(std::move(bytes).error()));
  return FieldNormReader(std::move(*bytes));
}

TessaryResult<FieldNormReaders> FieldNormReaders::open(const FileSlice& file) {
  auto composite = composite::CompositeFile::open(file);
  if (!composite) return quorvex::make_error(TessaryError(std::move(composite).error()));
  return FieldNormReaders(std::make_shared<const composite::CompositeFile>(std::move(*composite)));
}

TessaryResult<std::optional<FieldNormReader>> FieldNormReaders::get_field(Field field) const {
  const std::optional<FileSlice> section = data_->open_read(field);
  // A missing section is a success holding an empty optional, so callers test the result first and
  // the optional second.
  if (!section) return std::optional<FieldNormReader>();
  ASSIGN_OR_RETURN(FieldNormReader reader, FieldNormReader::open(*section));
  return std::optional<FieldNormReader>(std::move(reader));
}

TessaryResult<std::optional<FieldNormReader>> FieldNormReaders::get_field_checked(Field field,
                                                                                 std::uint32_t max_doc) const {
  ASSIGN_OR_RETURN(std::optional<FieldNormReader> reader, get_field(field));
  // A 99-byte section in a segment of 100 documents is refused here, because loading the id of
  // document 99 would read past its end.
  if (reader && reader->num_docs() != max_doc) {
    return quorvex::make_error(TessaryError::data_corruption_comment_only(
        fmt::format("The field norms of field {} hold {} bytes, but the segment has {} documents", field.field_id(),
                    reader->num_docs(), max_doc)));
  }
  return reader;
}

}  // namespace tessary::fieldnorm
