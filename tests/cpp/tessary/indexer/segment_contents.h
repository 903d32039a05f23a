// Reads a finished segment back through the readers, into plain maps that
// tests compare with what they expect: per field, every term with its
// documents, frequencies and positions; every field norm section; every
// stored document.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessary/src/composite/composite_file.h"
#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/positions/position_reader.h"
#include "tessary/src/postings/block_segment_postings.h"
#include "tessary/src/postings/segment_postings.h"
#include "tessary/src/store/store_reader.h"
#include "tessary/src/termdict/term_dictionary.h"

namespace tessary::indexer::testing {

// Equality covers all three members, so expected postings must leave at their defaults whatever
// the field's record option omits: no frequency under Basic, no positions below
// WithFreqsAndPositions.
struct Posting {
  DocId doc = 0;
  std::uint32_t term_freq = 0;
  std::vector<std::uint32_t> positions;
  friend bool operator==(const Posting&, const Posting&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `Posting`; failed comparisons then print readable values.
inline void PrintTo(const Posting& p, std::ostream* os) {
  *os << "{doc " << p.doc << " tf " << p.term_freq << " at";
  for (const auto x : p.positions) *os << ' ' << x;
  *os << '}';
}

// Term bytes (after the field prefix) as a string, to their postings.
using FieldTerms = std::map<std::string, std::vector<Posting>>;

// The component must exist and parse: EXPECT_TRUE records a failure but does not stop the
// function, and the result is dereferenced next.
inline composite::CompositeFile open_composite(const Segment& segment, SegmentComponent component) {
  auto slice = segment.open_read(component);
  EXPECT_TRUE(slice.has_value());
  auto file = composite::CompositeFile::open(*slice);
  EXPECT_TRUE(file.has_value());
  return std::move(*file);
}

// Every term of `field`, read with `record_option`, the field's own
// (frequencies are left 0 under Basic).
inline FieldTerms read_field_terms(const Segment& segment, Field field, IndexRecordOption record_option) {
  FieldTerms out;
  const auto terms = open_composite(segment, SegmentComponent::Terms);
  const auto postings = open_composite(segment, SegmentComponent::Postings);
  const auto positions = open_composite(segment, SegmentComponent::Positions);
  const auto term_section = terms.open_read(field);
  // A field without a terms section gives an empty map, not a failure.
  if (!term_section) return out;
  auto dict = termdict::TermDictionary::open(*term_section);
  EXPECT_TRUE(dict.has_value());
  // From here the field needs both a postings and a positions section, even under Basic, as both
  // are dereferenced whatever the option.
  auto postings_section = postings.open_read(field)->read_bytes();
  EXPECT_TRUE(postings_section.has_value());
  // Postings ranges in the dictionary count from after the first 8 bytes: a range of 0 to 20 is
  // bytes 8 to 28 of the section.
  const OwnedBytes body = postings_section->slice(8, postings_section->len());
  const FileSlice positions_section = *positions.open_read(field);
  auto stream = dict->stream();
  EXPECT_TRUE(stream.has_value());
  while (true) {
    auto more = stream->advance();
    EXPECT_TRUE(more.has_value());
    if (!more.has_value() || !*more) break;
    const std::string key(stream->key().begin(), stream->key().end());
    const termdict::TermInfo info = stream->value();
    auto block = postings::BlockSegmentPostings::open(
        info.doc_freq, body.slice(info.postings_range.start, info.postings_range.end), record_option, record_option);
    EXPECT_TRUE(block.has_value()) << key;
    // The term is left out of the result, as its map entry is created only further down.
    if (!block.has_value()) continue;
    // Stays empty for options without positions, and the cursor is then built without a reader.
    std::optional<positions::PositionReader> reader;
    if (record_option == IndexRecordOption::WithFreqsAndPositions) {
      auto bytes = positions_section.read_bytes_slice(info.positions_range.start, info.positions_range.end);
      EXPECT_TRUE(bytes.has_value());
      auto opened = positions::PositionReader::open(*bytes);
      EXPECT_TRUE(opened.has_value());
      reader.emplace(std::move(*opened));
    }
    postings::SegmentPostings cursor(std::move(*block), std::move(reader));
    std::vector<Posting>& list = out[key];
    // The cursor already stands on the first posting, so `doc` is read before any `advance`;
    // starting with `advance` would lose that posting.
    for (DocId doc = cursor.doc(); doc != TERMINATED; doc = cursor.advance()) {
      Posting p{doc, record_option == IndexRecordOption::Basic ? 0 : cursor.term_freq(), {}};
      // Must run before the next `advance`, while the cursor is still on this document.
      if (record_option == IndexRecordOption::WithFreqsAndPositions) cursor.positions(p.positions);
      list.push_back(std::move(p));
    }
    // Checks the decoded postings against the count the dictionary holds for the term, so a list
    // cut short is noticed even if the caller compares nothing.
    EXPECT_EQ(list.size(), info.doc_freq) << key;
  }
  return out;
}

// The field's norm ids, one per document, or none without a section.
inline std::optional<std::vector<std::uint8_t>> read_norm_ids(const Segment& segment, Field field,
                                                              std::uint32_t max_doc) {
  auto file = segment.open_read(SegmentComponent::FieldNorms);
  EXPECT_TRUE(file.has_value());
  auto readers = fieldnorm::FieldNormReaders::open(*file);
  EXPECT_TRUE(readers.has_value());
  auto reader = readers->get_field_checked(field, max_doc);
  EXPECT_TRUE(reader.has_value());
  // There are two layers: the outer one holds an error, which has already failed the test, and the
  // inner one is empty when the field has no norms. Both return nullopt.
  if (!reader.has_value() || !reader->has_value()) return std::nullopt;
  std::vector<std::uint8_t> ids;
  // Runs over the whole id range, deleted documents included, so index i is document i.
  for (DocId doc = 0; doc < max_doc; ++doc) ids.push_back((*reader)->fieldnorm_id(doc));
  return ids;
}

// The store must exist and open, as the result is moved out even after a failed expectation.
inline store::StoreReader open_store(const Segment& segment) {
  auto file = segment.open_read(SegmentComponent::Store);
  EXPECT_TRUE(file.has_value());
  auto reader = store::StoreReader::open(*file, 0);
  EXPECT_TRUE(reader.has_value());
  return std::move(*reader);
}

// Built from iterators, so zero bytes are kept: {1, 0, 2} gives a string of length 3.
inline std::string bytes_str(std::initializer_list<std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The 8 big-endian bytes of `value`.
inline std::string be64(std::uint64_t value) {
  std::string out;
  // Shifts by 56 down to 0, and the cast keeps the low byte: 258 gives six zero bytes, then 1 and
  // 2. With the highest byte first, the keys of `FieldTerms` sort in numeric order.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

}  // namespace tessary::indexer::testing
