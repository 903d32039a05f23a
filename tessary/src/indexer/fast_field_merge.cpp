/*
 * Prepares what the columnar merge needs from the rest of a segment merge. One function turns the
 * schema's fast fields into the list of required columns, the other turns the document mapping
 * into a row order; neither reads column values.
 */
#include "tessary/src/indexer/fast_field_merge.h"

#include <optional>

namespace tessary::indexer {
namespace {

std::optional<columnar::ColumnType> column_type_of(FieldType::Kind kind) {
  using columnar::ColumnType;
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new kind.
  switch (kind) {
    case FieldType::Kind::Str:
    case FieldType::Kind::Facet:
      return ColumnType::Str;
    case FieldType::Kind::U64:
      return ColumnType::U64;
    case FieldType::Kind::I64:
      return ColumnType::I64;
    case FieldType::Kind::F64:
      return ColumnType::F64;
    case FieldType::Kind::Bool:
      return ColumnType::Bool;
    case FieldType::Kind::Date:
      return ColumnType::DateTime;
    case FieldType::Kind::Bytes:
      return ColumnType::Bytes;
    case FieldType::Kind::IpAddr:
      return ColumnType::IpAddr;
    case FieldType::Kind::JsonObject:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::string, columnar::ColumnType>> extract_fast_field_required_columns(const Schema& schema) {
  std::vector<std::pair<std::string, columnar::ColumnType>> required;
  for (const auto& [field, entry] : schema.fields()) {
    if (!entry->is_fast()) continue;
    if (const auto type = column_type_of(entry->field_type().kind())) required.emplace_back(entry->name(), *type);
  }
  return required;
}

columnar::MergeRowOrder convert_to_merge_order(
    const std::vector<std::shared_ptr<const columnar::ColumnarReader>>& columnars, SegmentDocIdMapping doc_id_mapping) {
  // Without deletes the new ids are the plain concatenation, so no row list is needed: with inputs
  // of 3 and 2 rows, new row 3 is row 0 of input 1.
  if (doc_id_mapping.mapping_type == MappingType::Stacked) return columnar::StackMergeOrder::stack(columnars);
  columnar::ShuffleMergeOrder shuffled;
  shuffled.new_row_id_to_old_row_id.reserve(doc_id_mapping.new_doc_id_to_old_doc_addr.size());
  for (const DocAddress& addr : doc_id_mapping.new_doc_id_to_old_doc_addr) {
    // A row's place in this list is its new document id.
    shuffled.new_row_id_to_old_row_id.push_back(columnar::RowAddr{addr.segment_ord, addr.doc_id});
  }
  doc_id_mapping.new_doc_id_to_old_doc_addr = {};
  shuffled.alive_bitsets = std::move(doc_id_mapping.alive_bitsets);
  return shuffled;
}

}  // namespace tessary::indexer
