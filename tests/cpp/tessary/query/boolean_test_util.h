// Segments of given texts for the boolean weight tests, and clause weights
// over them with BM25 statistics of all segments.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tessary/src/fieldnorm/fieldnorm_table.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tessary/src/query/all_query.h"
#include "tessary/src/query/boolean_weight.h"
#include "tessary/src/query/term_weight.h"
#include "tests/cpp/tessary/index/segment_reader/segment_fixture.h"
#include "tests/cpp/tessary/query/query_test_util.h"

namespace tessary::query::testing {

// Space-separated words, indexed with frequencies in "body" and without in
// "basic".
class TextCorpus {
 public:
  // Starts with no segments. `readers_`, `words_` and `deleted_` then grow in step, one entry per
  // successful `add_segment`, so one index s addresses the same segment in all three.
  TextCorpus() : index_(Index::create_in_ram(schema())) {}

  // Adds a segment of `texts` with `deleted` documents. `recorded_max_doc`
  // replaces the document count the segment's meta records (damage).
  void add_segment(const std::vector<std::string>& texts, const std::vector<DocId>& deleted = {},
                   std::optional<std::uint32_t> recorded_max_doc = std::nullopt) {
    const Segment fresh = index_.new_segment();
    auto writer = indexer::SegmentWriter::for_segment(15'000'000, fresh);
    // A failed ASSERT returns from `add_segment` alone and the calling test carries on. Since the
    // three lists are appended at the very end, such an early return leaves them equally long.
    ASSERT_TRUE(writer.has_value());
    Words words(texts.size());
    for (DocId doc = 0; doc < texts.size(); ++doc) {
      // Expected statistics and scores come from these whitespace pieces, not from the index, so
      // they agree with it only while the field's analysis yields the same tokens. The tests here
      // keep to plain lowercase words.
      std::istringstream in(texts[doc]);
      for (std::string w; in >> w;) words[doc].push_back(w);
      document::CompactDoc d;
      d.add_field_value(body(), std::string_view(texts[doc]));
      d.add_field_value(basic(), std::string_view(texts[doc]));
      // Pre-increment gives each document its own stamp, starting at 1 and running on across
      // segments. The deletes below take the next one, so they are later than every document they
      // can touch.
      ASSERT_TRUE(writer->add_document(indexer::AddOperation{++opstamp_, std::move(d)}).has_value());
    }
    ASSERT_TRUE(std::move(*writer).finalize().has_value());
    // Only the recorded count is replaced; the postings still hold all the texts. With 200 texts
    // and a recorded 100, ids 100 to 199 are written but lie beyond what the meta admits.
    Segment segment = fresh.with_max_doc(recorded_max_doc.value_or(static_cast<std::uint32_t>(texts.size())));
    if (!deleted.empty()) segment = segment_reader_testing::with_deletes(segment, deleted, ++opstamp_);
    readers_.push_back(open_reader(segment));
    words_.push_back(std::move(words));
    deleted_.push_back(deleted);
  }

  // The ids follow the order of the `add_text_field` calls in `schema()`; swapping those calls
  // would swap the two fields without an error.
  [[nodiscard]] static Field body() { return Field::from_field_id(0); }
  [[nodiscard]] static Field basic() { return Field::from_field_id(1); }
  [[nodiscard]] const Index& index() const { return index_; }
  [[nodiscard]] std::size_t num_segments() const { return readers_.size(); }
  [[nodiscard]] const SegmentReader& reader(std::size_t s) const { return readers_[s]; }
  [[nodiscard]] const std::vector<DocId>& deleted(std::size_t s) const { return deleted_[s]; }
  // Counts the texts added, so for a segment with a replaced count it differs from what the meta
  // records.
  [[nodiscard]] std::uint32_t max_doc(std::size_t s) const { return static_cast<std::uint32_t>(words_[s].size()); }

  // BM25 of `word` over every segment (deleted documents count, as in the
  // statistics of a searcher).
  [[nodiscard]] scoring::Bm25Weight bm25(const std::string& word) const {
    // A document adds at most 1 to `df` however often it repeats the word. For the six texts of
    // `small_corpus` and "a": df 3, docs 6, tokens 18, so the average length is 3.0. At least one
    // document must exist, as the average divides by `docs`.
    std::uint64_t df = 0, docs = 0, tokens = 0;
    for (const Words& segment : words_) {
      for (const auto& doc : segment) {
        ++docs;
        tokens += doc.size();
        df += std::find(doc.begin(), doc.end(), word) != doc.end() ? 1 : 0;
      }
    }
    return scoring::Bm25Weight::for_one_term(df, docs, static_cast<float>(tokens) / static_cast<float>(docs));
  }
  // Statistics are taken at the time of the call, so add all segments before building weights.
  // Both fields hold the same texts, which lets the "basic" field share them.
  [[nodiscard]] std::unique_ptr<Weight> term_weight(const std::string& word, Field field = body()) const {
    return std::make_unique<TermWeight>(Term::from_field_text(field, word), IndexRecordOption::WithFreqs, bm25(word),
                                        true);
  }
  // Each document of segment s holding `word`, with the score its term
  // scorer gives.
  [[nodiscard]] std::map<DocId, Score> term_scores(std::size_t s, const std::string& word,
                                                   Score boost = 1.0f) const {
    const scoring::Bm25Weight w = boost == 1.0f ? bm25(word) : bm25(word).boost_by(boost);
    std::map<DocId, Score> out;
    for (DocId doc = 0; doc < words_[s].size(); ++doc) {
      const auto& ws = words_[s][doc];
      const auto tf = static_cast<std::uint32_t>(std::count(ws.begin(), ws.end(), word));
      // The length enters as a field-norm id, not as the raw word count, so that the result can be
      // compared exactly with a scorer's. Documents without the word get no entry, and an absent
      // word gives an empty map.
      if (tf > 0) out[doc] = w.score(fieldnorm::fieldnorm_to_id(static_cast<std::uint32_t>(ws.size())), tf);
    }
    return out;
  }
  // The map may contain deleted documents, as the walks report them too; they are left out here to
  // get the number `count` should give.
  [[nodiscard]] std::uint32_t count_alive(std::size_t s, const std::map<DocId, double>& docs) const {
    std::uint32_t n = 0;
    for (const auto& [doc, score] : docs) {
      n += std::find(deleted_[s].begin(), deleted_[s].end(), doc) == deleted_[s].end() ? 1 : 0;
    }
    return n;
  }

 private:
  using Words = std::vector<std::vector<std::string>>;

  static Schema schema() {
    SchemaBuilder b;
    const auto text = [](IndexRecordOption option) {
      return TextOptions().set_indexing_options(TextFieldIndexing().set_index_option(option));
    };
    b.add_text_field("body", text(IndexRecordOption::WithFreqs));
    b.add_text_field("basic", text(IndexRecordOption::Basic));
    return std::move(b).build();
  }

  Index index_;
  Opstamp opstamp_ = 0;
  std::vector<SegmentReader> readers_;
  std::vector<Words> words_;
  std::vector<std::vector<DocId>> deleted_;
};

using Clauses = std::vector<std::pair<Occur, std::unique_ptr<Weight>>>;

// Takes over the clause weights and passes the minimum on unchecked, so a test can ask for more
// matches than there are clauses.
inline std::unique_ptr<BooleanWeight<SumCombiner>> boolean(Clauses clauses, std::uint64_t minimum_number_should_match,
                                                           bool scoring_enabled = true) {
  return std::make_unique<BooleanWeight<SumCombiner>>(std::move(clauses), minimum_number_should_match,
                                                      scoring_enabled, score_combiner_fn<SumCombiner>());
}

}  // namespace tessary::query::testing
