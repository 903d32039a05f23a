// Small segments for the query tests: documents written by the segment
// writer into an in-memory index, one segment per call, and the sets and
// scores that scorers give over them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessary/src/document/compact_doc.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/scorer.h"
#include "tessary/src/query/weight.h"
#include "tessary/src/schema/schema.h"
#include "tests/cpp/support/engine_index.h"

namespace tessary::query::testing {

// Text options indexed with `option` through the tokenizer `tokenizer`.
inline TextOptions indexed_text(IndexRecordOption option, std::string tokenizer = "default") {
  return TextOptions().set_indexing_options(
      TextFieldIndexing().set_index_option(option).set_tokenizer(std::move(tokenizer)));
}

// A new segment of `index` holding `docs`, document i being docs[i].
inline Segment write_segment(const Index& index, std::vector<document::CompactDoc> docs) {
  return quorvex::test_support::write_segment(index, std::move(docs), 1);
}

// A segment whose document i holds texts[i] in `field`.
inline Segment write_texts(const Index& index, Field field, const std::vector<std::string>& texts) {
  std::vector<document::CompactDoc> docs(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) docs[i].add_field_value(field, std::string_view(texts[i]));
  return write_segment(index, std::move(docs));
}

inline SegmentReader open_segment(const Segment& segment) {
  auto reader = SegmentReader::open(segment);
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().to_string());
  return std::move(*reader);
}

// Every (doc, score) of the scorer, in its order.
inline std::vector<std::pair<DocId, Score>> drain(Scorer& scorer) {
  std::vector<std::pair<DocId, Score>> out;
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) out.emplace_back(doc, scorer.score());
  return out;
}

// The documents the weight's scorer gives over `reader` (boost 1.0).
inline std::vector<DocId> matching_docs(const Weight& weight, const SegmentReader& reader) {
  auto scorer = weight.scorer(reader, 1.0f);
  EXPECT_TRUE(scorer.has_value()) << (scorer ? "" : scorer.error().to_string());
  std::vector<DocId> docs;
  if (!scorer) return docs;
  for (const auto& [doc, score] : drain(**scorer)) docs.push_back(doc);
  return docs;
}

}  // namespace tessary::query::testing
