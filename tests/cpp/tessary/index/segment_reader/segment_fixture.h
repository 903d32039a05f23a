// Segments written by the segment writer, with the model of what they hold,
// and helpers that replace a segment's files the way damage or a later
// deletion would.
//
// The fixture's documents carry the same text in three fields that record
// `Basic`, `WithFreqs` and positions. Term "t<K>" is in K documents spread
// over the segment, repeated 1 to 3 times per document; "w" starts every
// document. A stored-only field holds "doc <id>", a field recorded without
// norms holds "x" in document 0, and an indexed field stays unused.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tessary/common/bitset.h"
#include "tessary/src/composite/composite_file.h"
#include "tessary/src/fastfield/alive_bitset.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/segment_writer.h"

namespace tessary::segment_reader_testing {

struct Posting {
  DocId doc = 0;
  std::uint32_t term_freq = 0;
  std::vector<std::uint32_t> positions;
  friend bool operator==(const Posting&, const Posting&) = default;
};

inline void PrintTo(const Posting& p, std::ostream* os) {
  *os << "{doc " << p.doc << " tf " << p.term_freq << " at";
  for (const auto x : p.positions) *os << ' ' << x;
  *os << '}';
}

struct Fields {
  Field basic, freqs, positions, stored, no_norms, unused;
};

struct SegmentFixture {
  Index index;
  Segment segment;
  Fields fields;
  std::uint32_t max_doc = 0;
  // Term text to its postings with frequencies and positions.
  std::map<std::string, std::vector<Posting>> model;
  // Tokens of each text field over the segment.
  std::uint64_t total_num_tokens = 0;
  // Tokens per document (the field norm of the three text fields).
  std::vector<std::uint32_t> doc_lengths;
};

inline Schema fixture_schema(Fields& f) {
  SchemaBuilder b;
  const auto indexed = [](IndexRecordOption option) {
    return TextOptions().set_indexing_options(TextFieldIndexing().set_index_option(option));
  };
  f.basic = b.add_text_field("basic", indexed(IndexRecordOption::Basic));
  f.freqs = b.add_text_field("freqs", indexed(IndexRecordOption::WithFreqs));
  f.positions = b.add_text_field("positions", indexed(IndexRecordOption::WithFreqsAndPositions));
  f.stored = b.add_text_field("stored", TextOptions().set_stored());
  f.no_norms = b.add_text_field(
      "no norms", TextOptions().set_indexing_options(
                      TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs).set_fieldnorms(false)));
  f.unused = b.add_text_field("unused", indexed(IndexRecordOption::WithFreqsAndPositions));
  return std::move(b).build();
}

// A segment of `max_doc` documents holding one term per entry of `doc_counts`.
inline SegmentFixture build_segment(std::uint32_t max_doc, const std::vector<std::uint32_t>& doc_counts) {
  Fields fields;
  Index index = Index::create_in_ram(fixture_schema(fields));
  const Segment fresh = index.new_segment();
  auto writer = indexer::SegmentWriter::for_segment(15'000'000, fresh);
  EXPECT_TRUE(writer.has_value());
  SegmentFixture fx{index, fresh, fields, max_doc, {}, 0, {}};
  std::vector<std::vector<std::string>> tokens(max_doc, std::vector<std::string>{"w"});
  for (const std::uint32_t k : doc_counts) {
    for (std::uint32_t i = 0; i < k; ++i) {
      const auto doc = static_cast<DocId>(std::uint64_t{i} * max_doc / k);
      for (std::uint32_t r = 0; r <= (doc + k) % 3; ++r) tokens[doc].push_back(fmt::format("t{}", k));
    }
  }
  for (DocId doc = 0; doc < max_doc; ++doc) {
    std::string text;
    std::map<std::string, Posting> postings;
    for (std::uint32_t pos = 0; pos < tokens[doc].size(); ++pos) {
      const std::string& token = tokens[doc][pos];
      text += (pos == 0 ? "" : " ") + token;
      Posting& p = postings[token];
      p.doc = doc;
      ++p.term_freq;
      p.positions.push_back(pos);
    }
    for (auto& [term, posting] : postings) fx.model[term].push_back(std::move(posting));
    fx.total_num_tokens += tokens[doc].size();
    fx.doc_lengths.push_back(static_cast<std::uint32_t>(tokens[doc].size()));
    document::CompactDoc d;
    for (const Field f : {fields.basic, fields.freqs, fields.positions}) d.add_field_value(f, std::string_view(text));
    d.add_field_value(fields.stored, std::string_view(fmt::format("doc {}", doc)));
    if (doc == 0) d.add_field_value(fields.no_norms, std::string_view("x"));
    EXPECT_TRUE(writer->add_document(indexer::AddOperation{doc + 1, std::move(d)}).has_value());
  }
  EXPECT_TRUE(std::move(*writer).finalize().has_value());
  fx.segment = fresh.with_max_doc(max_doc);
  return fx;
}

// Replaces the managed file at `path` with `payload` (the footer is added
// again, so readers see exactly `payload`).
inline void replace_file(const Index& index, const std::string& path, std::span<const std::uint8_t> payload) {
  (void)index.directory().delete_file(path);
  auto writer = index.directory().open_write(path);
  ASSERT_TRUE(writer.has_value()) << path;
  ASSERT_TRUE(writer->write_all(payload).has_value());
  ASSERT_TRUE(TerminatingWrite::terminate(std::move(*writer)).has_value());
}

// The payload of a component file, as readers see it.
inline std::vector<std::uint8_t> read_payload(const Segment& segment, SegmentComponent component) {
  auto file = segment.open_read(component);
  EXPECT_TRUE(file.has_value());
  auto bytes = file->read_bytes();
  EXPECT_TRUE(bytes.has_value());
  return std::vector<std::uint8_t>(bytes->data(), bytes->data() + bytes->len());
}

// Replaces a composite component with one holding exactly `sections`.
inline void write_composite(const Segment& segment, SegmentComponent component,
                            const std::map<std::uint32_t, std::vector<std::uint8_t>>& sections) {
  const std::string path = segment.relative_path(component);
  (void)segment.index().directory().delete_file(path);
  auto writer = segment.index().directory().open_write(path);
  ASSERT_TRUE(writer.has_value());
  auto composite = composite::CompositeWrite::wrap(std::move(*writer));
  for (const auto& [field, bytes] : sections) {
    ASSERT_TRUE(composite.for_field(Field::from_field_id(field)).write_all(bytes).has_value());
  }
  ASSERT_TRUE(std::move(composite).close().has_value());
}

// The body of an alive set over `max_doc` documents without `deleted`.
inline std::vector<std::uint8_t> alive_body(std::uint32_t max_doc, const std::vector<DocId>& deleted) {
  BitSet bitset = BitSet::with_max_value_and_full(max_doc);
  for (const DocId doc : deleted) bitset.remove(doc);
  VecSink sink;
  EXPECT_TRUE(fastfield::write_alive_bitset(bitset, sink).has_value());
  return sink.take();
}

inline fastfield::AliveBitSet alive_set(std::uint32_t max_doc, const std::vector<DocId>& deleted) {
  auto alive = fastfield::AliveBitSet::open(OwnedBytes(alive_body(max_doc, deleted)));
  EXPECT_TRUE(alive.has_value());
  return std::move(*alive);
}

// The segment with `deleted` removed through a delete file written the way
// the updater writes it, under `opstamp`.
inline Segment with_deletes(const Segment& segment, const std::vector<DocId>& deleted, Opstamp opstamp) {
  BitSet bitset = BitSet::with_max_value_and_full(segment.meta().max_doc());
  for (const DocId doc : deleted) bitset.remove(doc);
  const Segment deleted_segment =
      segment.with_delete_meta(static_cast<std::uint32_t>(segment.meta().max_doc() - bitset.len()), opstamp);
  auto writer = deleted_segment.open_write(SegmentComponent::Delete);
  EXPECT_TRUE(writer.has_value());
  EXPECT_TRUE(fastfield::write_alive_bitset(bitset, *writer).has_value());
  EXPECT_TRUE(TerminatingWrite::terminate(std::move(*writer)).has_value());
  return deleted_segment;
}

// A reader of the segment, failing the test when it cannot be opened.
inline SegmentReader open_reader(const Segment& segment) {
  auto reader = SegmentReader::open(segment);
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().to_string());
  return std::move(*reader);
}

// The field's inverted index reader, failing the test when it cannot be opened.
inline std::shared_ptr<const InvertedIndexReader> field_reader(const SegmentReader& reader, Field field) {
  auto inverted = reader.inverted_index(field);
  EXPECT_TRUE(inverted.has_value()) << (inverted ? "" : inverted.error().to_string());
  return *inverted;
}

}  // namespace tessary::segment_reader_testing
