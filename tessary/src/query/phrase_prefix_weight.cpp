/*
 * Builds the per-segment scorer for a phrase followed by a prefix, and explains single documents
 * with it. phrase_scorer() does the work: it opens the norms and phrase postings, walks the
 * dictionary range of the prefix, and hands everything to PhrasePrefixScorer. scorer() wraps the
 * result for the caller, while explain() builds a fresh one and seeks it to the asked document.
 */
#include "tessary/src/query/phrase_prefix_weight.h"

#include "src/common/result.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/automaton_weight.h"
#include "tessary/src/query/empty_scorer.h"
#include "tessary/src/query/phrase_weight_parts.h"

namespace tessary::query {

TessaryResult<fieldnorm::FieldNormReader> PhrasePrefixWeight::fieldnorm_reader(const SegmentReader& reader) const {
  return phrase_fieldnorm_reader(reader, phrase_terms_, similarity_weight_opt_.has_value());
}

TessaryResult<std::optional<PhrasePrefixScorer>> PhrasePrefixWeight::phrase_scorer(const SegmentReader& reader,
                                                                                   Score boost) const {
  std::optional<scoring::Bm25Weight> similarity = boosted_similarity(similarity_weight_opt_, boost);
  ASSIGN_OR_RETURN(fieldnorm::FieldNormReader norms, fieldnorm_reader(reader));
  ASSIGN_OR_RETURN(std::optional<PhrasePostings> term_postings, read_phrase_postings(reader, phrase_terms_));
  // A phrase term is absent from the segment, so nothing can match and the prefix is not expanded.
  if (!term_postings) return std::optional<PhrasePrefixScorer>();

  const auto& [prefix_offset, prefix_term] = prefix_;
  ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted_index,
                   reader.inverted_index(prefix_term.field()));
  const std::span<const std::uint8_t> prefix = prefix_term.serialized_value_bytes();
  auto builder = inverted_index->terms().range();
  builder.ge(prefix);
  const std::optional<std::vector<std::uint8_t>> end = prefix_end(prefix);
  if (end) builder.lt(*end);
  ASSIGN_OR_RETURN(auto stream, builder.into_stream());
  std::vector<postings::SegmentPostings> suffixes;
  suffixes.reserve(max_expansions_);
  // The size is tested before advancing, so with a limit of 50 and 60 matching keys the stream is
  // advanced 50 times.
  while (suffixes.size() < max_expansions_) {
    ASSIGN_OR_RETURN(const bool more, stream.advance());
    if (!more) break;
    ASSIGN_OR_RETURN(postings::SegmentPostings postings,
                     inverted_index->read_postings_from_terminfo(stream.value(), IndexRecordOption::WithFreqsAndPositions));
    suffixes.push_back(std::move(postings));
  }
  // first_occurrences() gets the same term list as the postings, so its indexes line up with them;
  // PhraseScorer uses it to let a repeated term share one cursor.
  return std::optional<PhrasePrefixScorer>(PhrasePrefixScorer::new_scorer(
      std::move(*term_postings), std::move(similarity), std::move(norms), std::move(suffixes), prefix_offset,
      first_occurrences(phrase_terms_)));
}

TessaryResult<std::unique_ptr<Scorer>> PhrasePrefixWeight::scorer(const SegmentReader& reader, Score boost) const {
  ASSIGN_OR_RETURN(std::optional<PhrasePrefixScorer> phrase, phrase_scorer(reader, boost));
  if (!phrase) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  return std::unique_ptr<Scorer>(std::make_unique<PhrasePrefixScorer>(std::move(*phrase)));
}

TessaryResult<scoring::Explanation> PhrasePrefixWeight::explain(const SegmentReader& reader, DocId doc) const {
  ASSIGN_OR_RETURN(std::optional<PhrasePrefixScorer> phrase, phrase_scorer(reader, 1.0f));
  // The new scorer already stands on its first match and can only move forward: if that is
  // document 7, asking for 5 fails without a seek.
  if (!phrase || phrase->doc() > doc || phrase->seek(doc) != doc)
    return quorvex::make_error(scoring::does_not_match(doc));
  ASSIGN_OR_RETURN(fieldnorm::FieldNormReader norms, fieldnorm_reader(reader));
  // Falls back to id 0 when the document is beyond the norms.
  const std::uint8_t fieldnorm_id = doc < norms.num_docs() ? norms.fieldnorm_id(doc) : 0;
  scoring::Explanation explanation("Phrase Prefix Scorer", phrase->score());
  if (similarity_weight_opt_) {
    explanation.add_detail(similarity_weight_opt_->explain(fieldnorm_id, phrase->phrase_count()));
  }
  return explanation;
}

}  // namespace tessary::query
