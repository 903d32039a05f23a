// Readers of the field norm ids of a segment.
//
// `FieldNormReader` gives one field's id per document: either the bytes of
// the field's section of ".fieldnorm" (one byte per document) or a constant
// id for every document (fields without a section). `fieldnorm_id` is one
// unchecked load: callers pass ids below the segment's `max_doc`, and
// readers opened where `max_doc` is known (`get_field_checked`) are
// guaranteed to hold exactly that many bytes, since the file footers carry
// no checksum that would catch a cut section.
//
// `FieldNormReaders` holds the segment's composite file and opens one
// reader per field on request. Both are immutable values sharing their
// bytes by reference count; copies may be used from any thread.
//
// Errors: a file that is not a composite file, or a section that cannot be
// read, is `TessaryError::IoError`; a section whose length is not the
// segment's document count is `DataCorruption`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tessary/common/doc_id.h"
#include "tessary/common/file_slice.h"
#include "tessary/ownedbytes/owned_bytes.h"
#include "tessary/src/composite/composite_file.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/fieldnorm/fieldnorm_table.h"
#include "tessary/src/schema/field.h"

namespace tessary::fieldnorm {

class FieldNormReader {
 public:
  // A reader over one field's section.
  [[nodiscard]] static TessaryResult<FieldNormReader> open(const FileSlice& section);
  [[nodiscard]] static FieldNormReader from_bytes(OwnedBytes data) { return FieldNormReader(std::move(data)); }
  // A reader that gives `fieldnorm_id` to each of `num_docs` documents.
  [[nodiscard]] static FieldNormReader constant(std::uint32_t num_docs, std::uint8_t fieldnorm_id) {
    return FieldNormReader(num_docs, fieldnorm_id);
  }

  // Precondition: doc < num_docs().
  [[nodiscard]] std::uint8_t fieldnorm_id(DocId doc) const noexcept {
    return is_const_ ? const_id_ : data_[doc];
  }
  [[nodiscard]] std::uint32_t fieldnorm(DocId doc) const noexcept { return id_to_fieldnorm(fieldnorm_id(doc)); }
  [[nodiscard]] static std::uint32_t id_to_fieldnorm(std::uint8_t id) noexcept { return FIELDNORM_TABLE[id]; }
  // The section length, or the document count of a constant reader.
  [[nodiscard]] std::uint32_t num_docs() const noexcept { return num_docs_; }
  [[nodiscard]] bool is_constant() const noexcept { return is_const_; }
  // The ids of a reader over a section, one byte per document (num_docs()
  // of them), for loops that read many; null for a constant reader.
  [[nodiscard]] const std::uint8_t* id_bytes() const noexcept { return is_const_ ? nullptr : data_.data(); }

 private:
  explicit FieldNormReader(OwnedBytes data)
      : data_(std::move(data)), num_docs_(static_cast<std::uint32_t>(data_.len())) {}
  FieldNormReader(std::uint32_t num_docs, std::uint8_t id) : num_docs_(num_docs), const_id_(id), is_const_(true) {}

  OwnedBytes data_;
  std::uint32_t num_docs_ = 0;
  std::uint8_t const_id_ = 0;
  bool is_const_ = false;
};

class FieldNormReaders {
 public:
  [[nodiscard]] static TessaryResult<FieldNormReaders> open(const FileSlice& file);
  // The reader of the field's section, or none when the file has none.
  [[nodiscard]] TessaryResult<std::optional<FieldNormReader>> get_field(Field field) const;
  // As `get_field`, for a segment of `max_doc` documents: a section of any
  // other length is DataCorruption.
  [[nodiscard]] TessaryResult<std::optional<FieldNormReader>> get_field_checked(Field field,
                                                                               std::uint32_t max_doc) const;

 private:
  explicit FieldNormReaders(std::shared_ptr<const composite::CompositeFile> data) : data_(std::move(data)) {}
  std::shared_ptr<const composite::CompositeFile> data_;
};

}  // namespace tessary::fieldnorm
