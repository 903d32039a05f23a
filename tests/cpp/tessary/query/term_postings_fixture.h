// Term scorers over postings written by the serializer, for the tests of
// the scorers that combine them: several terms of one field with their
// documents, frequencies and a field norm id per document.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessary/src/scoring/bm25.h"
#include "tessary/src/query/term_scorer.h"
#include "tests/cpp/tessary/postings/postings_test_util.h"

namespace tessary::query::testing {

struct TermPostings {
  std::vector<DocId> docs;
  std::vector<std::uint32_t> tfs;  // empty: 1 each
};

class TermPostingsFixture {
 public:
  // `norm_ids`: the field norm id of each document (its size is max_doc).
  // `with_freqs`: whether the field records frequencies.
  TermPostingsFixture(std::vector<TermPostings> terms, std::vector<std::uint8_t> norm_ids,
                      bool with_freqs = true)
      : terms_(std::move(terms)), norm_ids_(std::move(norm_ids)) {
    std::vector<postings::testing::TermInput> inputs;
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      // Keys in term order, so the written infos line up with `terms`.
      inputs.emplace_back(key(i), terms_[i].docs, terms_[i].tfs);
      for (std::size_t j = 0; j < terms_[i].docs.size(); ++j) tokens_ += terms_[i].tfs.empty() ? 1 : terms_[i].tfs[j];
    }
    written_ = postings::testing::write_field(postings::testing::layouts_schema(),
                                              with_freqs ? postings::testing::FREQ : postings::testing::BASIC,
                                              inputs, norms(), tokens_);
  }

  [[nodiscard]] std::uint32_t max_doc() const { return static_cast<std::uint32_t>(norm_ids_.size()); }
  [[nodiscard]] const TermPostings& term(std::size_t i) const { return terms_[i]; }
  [[nodiscard]] std::size_t num_terms() const { return terms_.size(); }
  [[nodiscard]] fieldnorm::FieldNormReader norms() const {
    return fieldnorm::FieldNormReader::from_bytes(OwnedBytes(norm_ids_));
  }
  [[nodiscard]] std::uint8_t norm_id(DocId doc) const { return norm_ids_[doc]; }
  // The average length the writer chose the block pairs with.
  [[nodiscard]] float segment_average() const {
    return static_cast<float>(tokens_) / static_cast<float>(max_doc());
  }

  // The BM25 weight of term i over this segment with `average_fieldnorm`.
  [[nodiscard]] scoring::Bm25Weight weight(std::size_t i, float average_fieldnorm) const {
    return scoring::Bm25Weight::for_one_term(terms_[i].docs.size(), max_doc(), average_fieldnorm);
  }
  [[nodiscard]] TermScorer scorer(std::size_t i, const scoring::Bm25Weight& weight) const {
    return TermScorer(postings::testing::open_postings(written_, i, IndexRecordOption::WithFreqs), norms(), weight,
                      BlockMaxBound(weight, segment_average()));
  }
  // The score of term i on one of its documents, as its scorer computes it.
  [[nodiscard]] Score score(std::size_t i, std::size_t nth, const scoring::Bm25Weight& weight) const {
    return weight.score(norm_ids_[terms_[i].docs[nth]], terms_[i].tfs.empty() ? 1 : terms_[i].tfs[nth]);
  }

 private:
  static std::string key(std::size_t i) {
    std::string k = std::to_string(i);
    return std::string(6 - k.size(), '0') + k;
  }

  std::vector<TermPostings> terms_;
  std::vector<std::uint8_t> norm_ids_;
  std::uint64_t tokens_ = 0;
  postings::testing::WrittenField written_;
};

}  // namespace tessary::query::testing
