/*
 * Prepares what a phrase scorer needs from one segment. Repeated terms are found first by
 * `first_occurrences`, so `read_phrase_postings` opens the postings once per distinct term. Reader
 * errors pass through to the caller, while a missing term is a successful but empty answer.
 */
#include "tessary/src/query/phrase_weight_parts.h"

#include <memory>

#include <absl/container/flat_hash_map.h>

#include "src/common/result.h"
#include "tessary/src/index/segment_reader/segment_reader.h"

namespace tessary::query {

std::optional<scoring::Bm25Weight> boosted_similarity(const std::optional<scoring::Bm25Weight>& weight, Score boost) {
  if (!weight) return std::nullopt;
  return boost == 1.0f ? *weight : weight->boost_by(boost);
}

TessaryResult<fieldnorm::FieldNormReader> phrase_fieldnorm_reader(const SegmentReader& reader,
                                                                 const PhraseTerms& phrase_terms, bool scoring) {
  if (scoring) {
    // The phrase must not be empty here; its first term stands for all, since they share one
    // field. Without scoring the norms are not opened, so they cannot fail the query.
    const Field field = phrase_terms.front().second.field();
    ASSIGN_OR_RETURN(std::optional<fieldnorm::FieldNormReader> norms,
                     reader.fieldnorms_checked(field));
    if (norms) return std::move(*norms);
  }
  return fieldnorm::FieldNormReader::constant(reader.max_doc(), 1);
}

std::vector<std::size_t> first_occurrences(const PhraseTerms& phrase_terms) {
  std::vector<std::size_t> first(phrase_terms.size());
  absl::flat_hash_map<Term, std::size_t> seen;
  for (std::size_t i = 0; i < phrase_terms.size(); ++i) {
    // `try_emplace` leaves an existing entry alone, so the earliest index wins: terms a, b, a give
    // 0, 1, 0.
    first[i] = seen.try_emplace(phrase_terms[i].second, i).first->second;
  }
  return first;
}

TessaryResult<std::optional<PhrasePostings>> read_phrase_postings(const SegmentReader& reader,
                                                                 const PhraseTerms& phrase_terms) {
  const std::vector<std::size_t> first = first_occurrences(phrase_terms);
  PhrasePostings term_postings;
  term_postings.reserve(phrase_terms.size());
  for (std::size_t i = 0; i < phrase_terms.size(); ++i) {
    const auto& [offset, term] = phrase_terms[i];
    if (first[i] != i) {
      // Each pass appends exactly one entry, so entry k belongs to term k and the earlier index
      // `first[i]` is already filled.
      term_postings.emplace_back(offset, term_postings[first[i]].second);
      continue;
    }
    ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted_index, reader.inverted_index(term.field()));
    ASSIGN_OR_RETURN(std::optional<postings::SegmentPostings> postings,
                     inverted_index->read_postings(term, IndexRecordOption::WithFreqsAndPositions));
    // One absent term rules out the whole phrase, so the postings gathered so far are dropped and
    // later terms are not looked up.
    if (!postings) return std::optional<PhrasePostings>();
    term_postings.emplace_back(offset, std::move(*postings));
  }
  return std::optional<PhrasePostings>(std::move(term_postings));
}

}  // namespace tessary::query
