/*
 * Turns a segment's terms, field by field, into a term dictionary, encoded postings and positions,
 * each in its own composite file. new_field opens the field's part of the three files and returns
 * a FieldSerializer that keeps references into them. Within a term, documents go to the postings
 * encoder and position deltas to the position serializer; closing the term appends the encoded
 * bytes and stores their ranges as the dictionary value. The dictionary takes a key in new_term
 * and its value in close_term, so the two calls must alternate.
 */
#include "tessary/src/postings/inverted_index_serializer.h"

#include <array>

#include "src/common/invariant.h"
#include "tessary/common/vint.h"

namespace tessary::postings {

// The composite writers live on the heap, so moving this serializer leaves the references held by
// a FieldSerializer valid.
InvertedIndexSerializer::InvertedIndexSerializer(Schema schema, BufferedWriter terms, BufferedWriter postings,
                                                 BufferedWriter positions)
    : terms_write_(std::make_unique<composite::CompositeWrite>(composite::CompositeWrite::wrap(std::move(terms)))),
      postings_write_(
          std::make_unique<composite::CompositeWrite>(composite::CompositeWrite::wrap(std::move(postings)))),
      positions_write_(
          std::make_unique<composite::CompositeWrite>(composite::CompositeWrite::wrap(std::move(positions)))),
      schema_(std::move(schema)) {}

InvertedIndexSerializer InvertedIndexSerializer::from_writers(Schema schema, BufferedWriter terms,
                                                              BufferedWriter postings, BufferedWriter positions) {
  return InvertedIndexSerializer(std::move(schema), std::move(terms), std::move(postings), std::move(positions));
}

TessaryResult<InvertedIndexSerializer> InvertedIndexSerializer::open(const Segment& segment) {
  auto terms = segment.open_write(SegmentComponent::Terms);
  if (!terms) return quorvex::make_error(TessaryError(std::move(terms).error()));
  auto postings = segment.open_write(SegmentComponent::Postings);
  if (!postings) return quorvex::make_error(TessaryError(std::move(postings).error()));
  auto positions = segment.open_write(SegmentComponent::Positions);
  if (!positions) return quorvex::make_error(TessaryError(std::move(positions).error()));
  return InvertedIndexSerializer(segment.schema(), std::move(*terms), std::move(*postings), std::move(*positions));
}

IoResult<FieldSerializer> InvertedIndexSerializer::new_field(
    Field field, std::uint64_t total_num_tokens, std::optional<fieldnorm::FieldNormReader> fieldnorm_reader) {
  const FieldType& field_type = schema_.get_field_entry(field).field_type();
  // Kinds other than text and JSON are not asked for a record option and stay at Basic.
  IndexRecordOption record_option = IndexRecordOption::Basic;
  if (field_type.kind() == FieldType::Kind::Str || field_type.kind() == FieldType::Kind::JsonObject) {
    record_option = field_type.get_index_record_option().value_or(IndexRecordOption::Basic);
  }
  auto& terms = terms_write_->for_field(field);
  auto& postings = postings_write_->for_field(field);
  auto& positions = positions_write_->for_field(field);

  std::array<std::uint8_t, 8> count;
  // Little-endian whatever the host's byte order: 300 is written as 2C 01 followed by six zero
  // bytes.
  for (int i = 0; i < 8; ++i) count[i] = static_cast<std::uint8_t>(total_num_tokens >> (8 * i));
  TRY(postings.write_all(count));
  // Taken after the count, so the postings ranges in the dictionary are relative to the first
  // term's bytes: that term starts at 0, not at 8.
  const std::uint64_t postings_start_offset = postings.written_bytes();

  ASSIGN_OR_RETURN(auto builder, FieldSerializer::DictBuilder::create(fst::SinkRef<FieldSerializer::TermWriter>(terms)));
  std::optional<positions::PositionSerializer> position_serializer;
  if (record_option == IndexRecordOption::WithFreqsAndPositions) position_serializer.emplace(positions);
  return FieldSerializer(std::move(builder), PostingsSerializer(record_option, std::move(fieldnorm_reader), total_num_tokens),
                         std::move(position_serializer), postings, postings_start_offset);
}

IoResult<void> InvertedIndexSerializer::close() && {
  TRY(std::move(*terms_write_).close());
  TRY(std::move(*postings_write_).close());
  return std::move(*positions_write_).close();
}

IoResult<void> FieldSerializer::new_term(std::span<const std::uint8_t> term, std::uint32_t term_doc_freq,
                                         bool record_term_freq) {
  quorvex::check_invariant(!term_open_, "Called new_term, while the previous term was not closed.");
  term_open_ = true;
  postings_serializer_.new_term(term_doc_freq, record_term_freq);
  const std::uint64_t p = postings_write_->written_bytes() - postings_start_offset_;
  const std::uint64_t q = positions_serializer_opt_ ? positions_serializer_opt_->written_bytes() : 0;
  // Both ranges start out empty at the current offsets and close_term moves their ends. The count
  // starts at 0 because write_doc counts the documents really written; term_doc_freq goes to the
  // postings encoder alone.
  current_term_info_ = termdict::TermInfo{0, {p, p}, {q, q}};
  return term_dictionary_builder_.insert_key(term);
}

void FieldSerializer::write_doc(DocId doc, std::uint32_t term_freq, std::span<const std::uint32_t> position_deltas) {
  current_term_info_.doc_freq += 1;
  postings_serializer_.write_doc(doc, term_freq);
  if (positions_serializer_opt_) {
    quorvex::check_invariant(position_deltas.size() == term_freq,
                             "the number of position deltas must be the term frequency");
    positions_serializer_opt_->write_positions_delta(position_deltas);
  }
}

IoResult<void> FieldSerializer::close_term() {
  // No open term counts as success, which lets close call this unconditionally, even for a field
  // without terms.
  if (!term_open_) return {};
  const auto& bytes = postings_serializer_.close_term(current_term_info_.doc_freq);
  TRY(postings_write_->write_all(bytes));
  if (positions_serializer_opt_) {
    TRY(positions_serializer_opt_->close_term());
    current_term_info_.positions_range.end = positions_serializer_opt_->written_bytes();
  }
  // Must follow the write: if the term began at 20 and took 15 bytes, its range is 20 to 35 and
  // the next term begins at 35.
  current_term_info_.postings_range.end = postings_write_->written_bytes() - postings_start_offset_;
  TRY(term_dictionary_builder_.insert_value(current_term_info_));
  term_open_ = false;
  return {};
}

IoResult<void> FieldSerializer::close() && {
  // The last term's value has to reach the dictionary before finish ends it below.
  TRY(close_term());
  if (positions_serializer_opt_) TRY(positions_serializer_opt_->close());
  TRY(postings_write_->flush());
  auto sink = std::move(term_dictionary_builder_).finish();
  if (!sink) return quorvex::make_error(std::move(sink).error());
  return {};
}

}  // namespace tessary::postings
