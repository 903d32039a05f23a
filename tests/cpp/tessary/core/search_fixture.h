// Indexes for searcher and reader tests: segments written by the segment
// writer into one index and committed by replacing meta.json, the way a
// commit does.
//
// The schema has one text field "body" (frequencies, norms, stored). Each
// document is one text; the default analyzer splits it on spaces.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessary/src/index/index.h"
#include "tessary/src/index/index_meta.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tests/cpp/tessary/index/segment_reader/segment_fixture.h"

namespace tessary::search_testing {

inline Schema body_schema() {
  SchemaBuilder b;
  b.add_text_field("body", TextOptions()
                               .set_indexing_options(TextFieldIndexing().set_index_option(IndexRecordOption::WithFreqs))
                               .set_stored());
  return std::move(b).build();
}

inline const Field BODY = Field::from_field_id(0);

// A new segment of `index` holding `texts` (document i is texts[i]), not
// yet committed.
inline SegmentMeta write_segment(const Index& index, const std::vector<std::string>& texts) {
  const Segment fresh = index.new_segment();
  auto writer = indexer::SegmentWriter::for_segment(1'000'000, fresh);
  EXPECT_TRUE(writer.has_value());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    document::CompactDoc d;
    d.add_field_value(BODY, std::string_view(texts[i]));
    EXPECT_TRUE(writer->add_document(indexer::AddOperation{i + 1, std::move(d)}).has_value());
  }
  EXPECT_TRUE(std::move(*writer).finalize().has_value());
  return fresh.with_max_doc(static_cast<std::uint32_t>(texts.size())).meta();
}

// The segment with `deleted` documents removed through a delete file.
inline SegmentMeta with_deletes(const Index& index, const SegmentMeta& meta, const std::vector<DocId>& deleted,
                                Opstamp opstamp) {
  return segment_reader_testing::with_deletes(index.segment(meta), deleted, opstamp).meta();
}

// Replaces meta.json with one listing `segments`.
inline void commit(const Index& index, const std::vector<SegmentMeta>& segments, Opstamp opstamp) {
  IndexMeta meta = IndexMeta::with_schema(index.schema());
  meta.segments = segments;
  meta.opstamp = opstamp;
  const auto saved = save_metas(meta, index.directory());
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
}

inline Term body_term(const std::string& text) { return Term::from_field_text(BODY, text); }

}  // namespace tessary::search_testing
