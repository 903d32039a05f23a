// Writes a segment's inverted index: per field, its term dictionary in
// ".term", its postings in ".idx" and its positions in ".pos" (byte layout:
// docs/format/tessary_postings.md).
//
// Calling order: `new_field`, then per term in strictly increasing byte
// order `new_term`, `write_doc` for each of its documents in increasing
// order, `close_term`; then `FieldSerializer::close`, before the next
// `new_field`; finally `InvertedIndexSerializer::close`. Every opened field
// gets a sub-file in all three files (empty positions when the field keeps
// none).
//
// Ownership: the serializer owns the three files' writers; a field
// serializer borrows them and must be closed (or dropped) before the
// serializer is used again. One thread.
//
// Errors: writer I/O errors and term dictionary refusals (a key out of
// order) are returned; the files are then incomplete. Caller bugs throw
// InvariantViolation: a term opened while one is open ("Called new_term,
// while the previous term was not closed."), a term frequency that differs
// from the number of position deltas, the block invariants of
// `PostingsSerializer`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tessary/fst/builder.h"
#include "tessary/src/composite/composite_file.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/positions/position_serializer.h"
#include "tessary/src/postings/postings_serializer.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/termdict/fst_termdict.h"

namespace tessary::postings {

class FieldSerializer {
 public:
  using TermWriter = composite::CompositeWrite::Writer;
  using DictBuilder = termdict::fst_termdict::TermDictionaryBuilder<fst::SinkRef<TermWriter>>;

  FieldSerializer(FieldSerializer&&) noexcept = default;

  [[nodiscard]] IoResult<void> new_term(std::span<const std::uint8_t> term, std::uint32_t term_doc_freq,
                                        bool record_term_freq);
  // `position_deltas` must hold `term_freq` values in a position field.
  void write_doc(DocId doc, std::uint32_t term_freq, std::span<const std::uint32_t> position_deltas);
  // Writes the open term, if any.
  [[nodiscard]] IoResult<void> close_term();
  // Closes the open term, flushes and finishes the term dictionary.
  [[nodiscard]] IoResult<void> close() &&;

 private:
  friend class InvertedIndexSerializer;
  FieldSerializer(DictBuilder builder, PostingsSerializer postings,
                  std::optional<positions::PositionSerializer> positions, TermWriter& postings_write,
                  std::uint64_t postings_start_offset)
      : term_dictionary_builder_(std::move(builder)), postings_serializer_(std::move(postings)),
        positions_serializer_opt_(std::move(positions)), postings_write_(&postings_write),
        postings_start_offset_(postings_start_offset) {}

  DictBuilder term_dictionary_builder_;
  PostingsSerializer postings_serializer_;
  std::optional<positions::PositionSerializer> positions_serializer_opt_;
  termdict::TermInfo current_term_info_;
  bool term_open_ = false;
  TermWriter* postings_write_;
  std::uint64_t postings_start_offset_;
};

class InvertedIndexSerializer {
 public:
  // Opens the segment's ".term", ".idx" and ".pos" files, in that order.
  [[nodiscard]] static TessaryResult<InvertedIndexSerializer> open(const Segment& segment);
  // The same over writers the caller opened.
  [[nodiscard]] static InvertedIndexSerializer from_writers(Schema schema, BufferedWriter terms,
                                                            BufferedWriter postings, BufferedWriter positions);

  // Starts the field's three sub-files and writes its token count.
  [[nodiscard]] IoResult<FieldSerializer> new_field(Field field, std::uint64_t total_num_tokens,
                                                    std::optional<fieldnorm::FieldNormReader> fieldnorm_reader);
  // Writes the three composite indexes and terminates the files.
  [[nodiscard]] IoResult<void> close() &&;

 private:
  InvertedIndexSerializer(Schema schema, BufferedWriter terms, BufferedWriter postings, BufferedWriter positions);

  std::unique_ptr<composite::CompositeWrite> terms_write_;
  std::unique_ptr<composite::CompositeWrite> postings_write_;
  std::unique_ptr<composite::CompositeWrite> positions_write_;
  Schema schema_;
};

}  // namespace tessary::postings
