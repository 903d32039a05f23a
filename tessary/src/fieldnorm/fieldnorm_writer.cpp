/*
 * Buffers one norm id byte per document for each field with norms, then writes each buffer as a
 * section of a composite file. A writer comes from `for_schema`, takes `record` calls with
 * increasing documents within a field, and needs `fill_up_to_max_doc` before `serialize`. Without
 * that padding, a field absent from the last documents would give a section shorter than the
 * segment.
 */
#include "tessary/src/fieldnorm/fieldnorm_writer.h"

#include "src/common/invariant.h"
#include "tessary/src/fieldnorm/fieldnorm_table.h"

namespace tessary::fieldnorm {

IoResult<void> FieldNormsSerializer::serialize_field(Field field, std::span<const std::uint8_t> fieldnorms_data) {
  auto& writer = composite_write_.for_field(field);
  TRY(writer.write_all(fieldnorms_data));
  return writer.flush();
}

IoResult<void> FieldNormsSerializer::close() && { return std::move(composite_write_).close(); }

std::vector<Field> FieldNormsWriter::fields_with_fieldnorm(const Schema& schema) {
  std::vector<Field> fields;
  for (const auto& [field, entry] : schema.fields()) {
    if (entry->is_indexed() && entry->has_fieldnorms()) fields.push_back(field);
  }
  return fields;
}

FieldNormsWriter FieldNormsWriter::for_schema(const Schema& schema) {
  FieldNormsWriter writer;
  // One slot per schema field lets a field id index the vector directly; fields without norms keep
  // an empty optional.
  writer.fieldnorms_buffers_.resize(schema.num_fields());
  for (const Field field : fields_with_fieldnorm(schema)) {
    auto& buffer = writer.fieldnorms_buffers_[field.field_id()].emplace();
    buffer.reserve(1000);
  }
  return writer;
}

void FieldNormsWriter::record(DocId doc, Field field, std::uint32_t fieldnorm) {
  const std::size_t id = field.field_id();
  if (id >= fieldnorms_buffers_.size() || !fieldnorms_buffers_[id]) return;
  auto& buffer = *fieldnorms_buffers_[id];
  quorvex::check_invariant(buffer.size() <= doc, "Cannot register a given fieldnorm twice");
  // The buffer's size is the lowest document it can still accept. After documents 0 and 1,
  // recording document 4 zero-fills up to size 4 and appends the id at index 4. Without the check
  // above, a smaller `doc` would make this resize cut off recorded ids.
  buffer.resize(doc, 0);
  buffer.push_back(fieldnorm_to_id(fieldnorm));
}

void FieldNormsWriter::fill_up_to_max_doc(DocId max_doc) {
  for (auto& buffer : fieldnorms_buffers_) {
    if (buffer && buffer->size() < max_doc) buffer->resize(max_doc, 0);
  }
}

std::size_t FieldNormsWriter::mem_usage() const noexcept {
  std::size_t total = 0;
  for (const auto& buffer : fieldnorms_buffers_) {
    if (buffer) total += buffer->capacity();
  }
  return total;
}

const std::vector<std::uint8_t>* FieldNormsWriter::buffer(Field field) const noexcept {
  const std::size_t id = field.field_id();
  if (id >= fieldnorms_buffers_.size() || !fieldnorms_buffers_[id]) return nullptr;
  return &*fieldnorms_buffers_[id];
}

IoResult<void> FieldNormsWriter::serialize(FieldNormsSerializer serializer) && {
  for (std::size_t id = 0; id < fieldnorms_buffers_.size(); ++id) {
    if (!fieldnorms_buffers_[id]) continue;
    // A failed section returns at once, so `close` is not reached and this call writes no
    // composite index.
    TRY(serializer.serialize_field(Field(static_cast<std::uint32_t>(id)), *fieldnorms_buffers_[id]));
  }
  return std::move(serializer).close();
}

}  // namespace tessary::fieldnorm
