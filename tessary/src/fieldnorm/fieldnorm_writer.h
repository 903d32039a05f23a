// Collects the field norm ids of the documents of the segment being written,
// and writes them to the segment's ".fieldnorm" file (byte layout:
// docs/format/tessary_fieldnorm.md).
//
// `FieldNormsWriter` keeps one byte buffer per field that is indexed and
// asks for norms (room for 1,000 documents to start with); other fields
// have none and recording for them does nothing. `FieldNormsSerializer`
// writes one composite section per field, in the order `serialize_field`
// is called, and `close` terminates the file.
//
// Both belong to the one thread that writes the segment. Errors: the I/O
// errors of the file writer, returned unchanged. Recording a document of a
// field twice (or out of order) is a caller bug: InvariantViolation "Cannot
// register a given fieldnorm twice".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessary/common/doc_id.h"
#include "tessary/common/writer.h"
#include "tessary/src/composite/composite_file.h"
#include "tessary/src/schema/field.h"
#include "tessary/src/schema/schema.h"

namespace tessary::fieldnorm {

class FieldNormsSerializer {
 public:
  // A serializer over the ".fieldnorm" file's writer.
  [[nodiscard]] static FieldNormsSerializer from_write(BufferedWriter writer) {
    return FieldNormsSerializer(composite::CompositeWrite::wrap(std::move(writer)));
  }
  // Writes the section of `field`. Precondition: not written before.
  [[nodiscard]] IoResult<void> serialize_field(Field field, std::span<const std::uint8_t> fieldnorms_data);
  // Writes the composite index and terminates the file.
  [[nodiscard]] IoResult<void> close() &&;

 private:
  explicit FieldNormsSerializer(composite::CompositeWrite write) : composite_write_(std::move(write)) {}
  composite::CompositeWrite composite_write_;
};

class FieldNormsWriter {
 public:
  // The ids, increasing, of the fields that are indexed and record norms.
  [[nodiscard]] static std::vector<Field> fields_with_fieldnorm(const Schema& schema);
  [[nodiscard]] static FieldNormsWriter for_schema(const Schema& schema);

  // Records the length of `field` in `doc`; documents skipped since the last
  // record get id 0. Nothing for a field without a buffer.
  void record(DocId doc, Field field, std::uint32_t fieldnorm);
  // Pads every buffer with id 0 to exactly `max_doc` bytes.
  void fill_up_to_max_doc(DocId max_doc);
  // The sum of the buffers' capacities.
  [[nodiscard]] std::size_t mem_usage() const noexcept;
  // The buffer of a field, or null when it has none.
  [[nodiscard]] const std::vector<std::uint8_t>* buffer(Field field) const noexcept;
  // Writes every buffer in field order, then closes the serializer.
  [[nodiscard]] IoResult<void> serialize(FieldNormsSerializer serializer) &&;

 private:
  std::vector<std::optional<std::vector<std::uint8_t>>> fieldnorms_buffers_;
};

}  // namespace tessary::fieldnorm
