// Shared helpers of the postings tests: writing one field's terms through
// the serializer into memory and opening the cursors over the result.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessary/common/file_slice.h"
#include "tessary/src/composite/composite_file.h"
#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/positions/position_reader.h"
#include "tessary/src/postings/block_segment_postings.h"
#include "tessary/src/postings/inverted_index_serializer.h"
#include "tessary/src/postings/segment_postings.h"
#include "tessary/src/schema/json_object_options.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/schema/text_options.h"
#include "tessary/src/termdict/term_dictionary.h"
#include "tests/cpp/tessary/store/test_sink.h"

namespace tessary::postings::testing {

using Bytes = std::vector<std::uint8_t>;

// One term's postings as parallel vectors: tfs[i] and positions[i] belong to docs[i]. A non-empty
// tfs or positions must be as long as docs, because write_field indexes both by document without
// checking their sizes.
struct TermInput {
  TermInput(std::string k, std::vector<DocId> d, std::vector<std::uint32_t> t = {},
            std::vector<std::vector<std::uint32_t>> p = {}, bool record = true)
      : key(std::move(k)), docs(std::move(d)), tfs(std::move(t)), positions(std::move(p)), record_term_freq(record) {}

  std::string key;
  std::vector<DocId> docs;
  std::vector<std::uint32_t> tfs;                     // empty: frequency 1 each
  std::vector<std::vector<std::uint32_t>> positions;  // absolute, per document (position fields)
  // Handed to new_term unchanged; false writes the term without frequencies even where the field's
  // option records them, as a JSON number term does.
  bool record_term_freq = true;
};

// What write_field read back after closing the files. infos[i] belongs to the i-th input term, and
// its ranges are offsets into the two sections, which both accessors copy out.
struct WrittenField {
  Bytes postings_section;  // the whole sub-file, token count included
  Bytes positions_section;
  std::vector<termdict::TermInfo> infos;
  IndexRecordOption record_option = IndexRecordOption::Basic;

  // Postings ranges count from the end of the 8-byte token count, hence the + 8: the range {0, 2}
  // selects section bytes 8 and 9.
  [[nodiscard]] Bytes postings_of(std::size_t term) const {
    const auto& r = infos[term].postings_range;
    return Bytes(postings_section.begin() + 8 + static_cast<std::ptrdiff_t>(r.start),
                 postings_section.begin() + 8 + static_cast<std::ptrdiff_t>(r.end));
  }
  // The positions section has no leading count, so its ranges apply without a shift. A term of a
  // field without positions has the range {0, 0} and yields empty bytes.
  [[nodiscard]] Bytes positions_of(std::size_t term) const {
    const auto& r = infos[term].positions_range;
    return Bytes(positions_section.begin() + static_cast<std::ptrdiff_t>(r.start),
                 positions_section.begin() + static_cast<std::ptrdiff_t>(r.end));
  }
};

// A schema with one field of each layout: 0 "basic", 1 "freq", 2
// "position" (text), 3 "json" (JSON with positions).
inline Schema layouts_schema() {
  SchemaBuilder builder;
  const auto text = [](IndexRecordOption option) {
    return TextOptions().set_indexing_options(TextFieldIndexing().set_index_option(option));
  };
  // The order of the add calls decides the field ids, so it has to agree with the constants BASIC,
  // FREQ, POSITION and JSON below.
  builder.add_text_field("basic", text(IndexRecordOption::Basic));
  builder.add_text_field("freq", text(IndexRecordOption::WithFreqs));
  builder.add_text_field("position", text(IndexRecordOption::WithFreqsAndPositions));
  builder.add_field(FieldEntry("json", FieldType::json_object(JsonObjectOptions().set_indexing_options(
                                           TextFieldIndexing().set_index_option(
                                               IndexRecordOption::WithFreqsAndPositions)))));
  return std::move(builder).build();
}

// The same three text fields without the JSON field.
inline Schema layouts_schema_without_json() {
  // The ids of BASIC, FREQ and POSITION hold here too; JSON names no field of this schema.
  SchemaBuilder builder;
  const auto text = [](IndexRecordOption option) {
    return TextOptions().set_indexing_options(TextFieldIndexing().set_index_option(option));
  };
  builder.add_text_field("basic", text(IndexRecordOption::Basic));
  builder.add_text_field("freq", text(IndexRecordOption::WithFreqs));
  builder.add_text_field("position", text(IndexRecordOption::WithFreqsAndPositions));
  return std::move(builder).build();
}

inline constexpr Field BASIC{0};
inline constexpr Field FREQ{1};
inline constexpr Field POSITION{2};
inline constexpr Field JSON{3};

// Copies one field's section out of a finished composite file. The field must have a section: one
// for which no terms were serialized has none, and the open_read expectation then fails.
inline Bytes sub_file(const Bytes& composite_bytes, Field field) {
  auto file = composite::CompositeFile::open(FileSlice::from_bytes(composite_bytes));
  EXPECT_TRUE(file.has_value());
  auto slice = file->open_read(field);
  EXPECT_TRUE(slice.has_value());
  auto bytes = slice->read_bytes();
  EXPECT_TRUE(bytes.has_value());
  return Bytes(bytes->as_slice().begin(), bytes->as_slice().end());
}

// Turns absolute positions into the gaps that write_doc takes, the first one measured from 0: {2,
// 5, 6} becomes {2, 3, 1}. Positions must not decrease, or the unsigned subtraction wraps.
inline std::vector<std::uint32_t> deltas_of(const std::vector<std::uint32_t>& positions) {
  std::vector<std::uint32_t> deltas;
  std::uint32_t prev = 0;
  for (const std::uint32_t p : positions) {
    deltas.push_back(p - prev);
    prev = p;
  }
  return deltas;
}

// Runs the serializer through its whole call order: new_field, then new_term, write_doc for each
// document and close_term per term, then close on the field and on the serializer. Only then are
// the three sinks read back.
inline WrittenField write_field(const Schema& schema, Field field, const std::vector<TermInput>& terms,
                                std::optional<fieldnorm::FieldNormReader> fieldnorms = std::nullopt,
                                std::uint64_t total_num_tokens = 0) {
  // The sinks go into the serializer, while these shared states stay here so that the bytes can be
  // fetched once it is closed.
  auto term_state = std::make_shared<tessary::testing::SinkState>();
  auto postings_state = std::make_shared<tessary::testing::SinkState>();
  auto positions_state = std::make_shared<tessary::testing::SinkState>();
  auto serializer = InvertedIndexSerializer::from_writers(schema, tessary::testing::buffered_sink(term_state),
                                                          tessary::testing::buffered_sink(postings_state),
                                                          tessary::testing::buffered_sink(positions_state));
  {
    // The enclosing block ends the field serializer's life before the serializer it came from is
    // closed.
    auto field_serializer = serializer.new_field(field, total_num_tokens, std::move(fieldnorms));
    EXPECT_TRUE(field_serializer.has_value());
    for (const TermInput& term : terms) {
      const std::vector<std::uint8_t> key(term.key.begin(), term.key.end());
      // The document count is announced before any document is written, so it is taken from
      // docs.size() and not counted along the way.
      EXPECT_TRUE(field_serializer->new_term(key, static_cast<std::uint32_t>(term.docs.size()), term.record_term_freq)
                      .has_value());
      for (std::size_t i = 0; i < term.docs.size(); ++i) {
        const std::uint32_t tf = term.tfs.empty() ? 1 : term.tfs[i];
        // Without positions every document gets an empty delta list, whatever its frequency.
        const std::vector<std::uint32_t> deltas =
            term.positions.empty() ? std::vector<std::uint32_t>() : deltas_of(term.positions[i]);
        field_serializer->write_doc(term.docs[i], tf, deltas);
      }
      EXPECT_TRUE(field_serializer->close_term().has_value());
    }
    EXPECT_TRUE(std::move(*field_serializer).close().has_value());
  }
  EXPECT_TRUE(std::move(serializer).close().has_value());

  WrittenField out;
  out.postings_section = sub_file(postings_state->snapshot(), field);
  out.positions_section = sub_file(positions_state->snapshot(), field);
  out.record_option = schema.get_field_entry(field).field_type().index_record_option();
  // The term dictionary hands the infos back in term order.
  auto dict = termdict::TermDictionary::open(FileSlice::from_bytes(sub_file(term_state->snapshot(), field)));
  EXPECT_TRUE(dict.has_value());
  for (const TermInput& term : terms) {
    // Two layers are unwrapped: the outer result reports a failed read, the inner optional a key
    // that is not in the dictionary. Looking terms up in input order keeps infos parallel to
    // terms.
    auto info = dict->get(term.key);
    EXPECT_TRUE(info.has_value() && info->has_value());
    out.infos.push_back(**info);
  }
  return out;
}

// record_option is the layout the bytes were written in, requested_option what the caller wants to
// read; they are separate so that a richer layout can be opened for less.
inline IoResult<BlockSegmentPostings> open_block(const Bytes& postings, std::uint32_t doc_freq,
                                                 IndexRecordOption record_option,
                                                 IndexRecordOption requested_option) {
  return BlockSegmentPostings::open(doc_freq, OwnedBytes(postings), record_option, requested_option);
}

// The request is first reduced against what the field records, and that result decides both how
// the block is opened and whether a position reader exists. Without positions the reader stays
// empty and the positions bytes are not touched.
inline SegmentPostings open_postings(const WrittenField& written, std::size_t term, IndexRecordOption requested) {
  const IndexRecordOption option = downgrade(requested, written.record_option);
  auto block = open_block(written.postings_of(term), written.infos[term].doc_freq, written.record_option, option);
  EXPECT_TRUE(block.has_value());
  std::optional<positions::PositionReader> reader;
  if (has_positions(option)) {
    auto opened = positions::PositionReader::open(OwnedBytes(written.positions_of(term)));
    EXPECT_TRUE(opened.has_value());
    reader.emplace(std::move(*opened));
  }
  return SegmentPostings(std::move(*block), std::move(reader));
}

}  // namespace tessary::postings::testing
