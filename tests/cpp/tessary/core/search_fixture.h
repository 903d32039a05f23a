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
#include "tests/cpp/support/engine_index.h"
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
  std::vector<document::CompactDoc> docs(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) docs[i].add_field_value(BODY, std::string_view(texts[i]));
  return quorvex::test_support::write_segment(index, std::move(docs), 1).meta();
}

// An index with the body schema over RAM or a fresh folder whose last
// commit lists one segment per entry of `segments`, document i of a segment
// holding its i-th text.
inline quorvex::test_support::EngineIndex body_index(
    const std::vector<std::vector<std::string>>& segments,
    quorvex::test_support::IndexBackend backend = quorvex::test_support::IndexBackend::Ram) {
  std::vector<std::vector<document::CompactDoc>> docs(segments.size());
  for (std::size_t s = 0; s < segments.size(); ++s) {
    for (const std::string& text : segments[s]) docs[s].emplace_back().add_field_value(BODY, std::string_view(text));
  }
  return quorvex::test_support::make_engine_index(backend, body_schema(), std::move(docs));
}

// The segment with `deleted` documents removed through a delete file.
inline SegmentMeta with_deletes(const Index& index, const SegmentMeta& meta, const std::vector<DocId>& deleted,
                                Opstamp opstamp) {
  return segment_reader_testing::with_deletes(index.segment(meta), deleted, opstamp).meta();
}

// Replaces meta.json with one listing `segments`.
inline void commit(const Index& index, const std::vector<SegmentMeta>& segments, Opstamp opstamp) {
  quorvex::test_support::commit_segments(index, segments, opstamp);
}

inline Term body_term(const std::string& text) { return Term::from_field_text(BODY, text); }

}  // namespace tessary::search_testing
