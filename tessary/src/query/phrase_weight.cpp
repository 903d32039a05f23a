/*
 * Turns a phrase into one scorer per segment and answers scoring, pruned walks and explanations
 * from it. Each of these goes through `phrase_scorer`, which joins the boosted BM25 weight, the
 * field norms and the terms' postings; an empty result there means no match in the segment, not an
 * error. The scorers share one give-up flag with the weight, so `walk_outcome` is meaningful after
 * the walks have finished, and nothing here clears the flag again.
 */
#include "tessary/src/query/phrase_weight.h"

#include <fmt/format.h>

#include "src/common/result.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/empty_scorer.h"
#include "tessary/src/query/phrase_weight_parts.h"

namespace tessary::query {

TessaryResult<fieldnorm::FieldNormReader> PhraseWeight::fieldnorm_reader(const SegmentReader& reader) const {
  return phrase_fieldnorm_reader(reader, phrase_terms_, similarity_weight_opt_.has_value());
}

TessaryResult<std::optional<PhraseScorer>> PhraseWeight::phrase_scorer(const SegmentReader& reader,
                                                                       Score boost) const {
  std::optional<scoring::Bm25Weight> similarity = boosted_similarity(similarity_weight_opt_, boost);
  ASSIGN_OR_RETURN(fieldnorm::FieldNormReader norms, fieldnorm_reader(reader));
  ASSIGN_OR_RETURN(std::optional<PhrasePostings> term_postings, read_phrase_postings(reader, phrase_terms_));
  if (!term_postings) return std::optional<PhraseScorer>();
  // With a position offset of 0 the terms of an exact occurrence read as the last term's position:
  // offsets 0, 1, 3 are shifted by 3, 2, 0, so positions 10, 11, 13 all read as 13.
  PhraseScorer scorer = PhraseScorer::new_with_offset(std::move(*term_postings), std::move(similarity), std::move(norms),
                                                      slop_, 0, first_occurrences_);
  // The scorer already looked for its first match while being built and may have hit the cap
  // there; this call passes on such an earlier stop too.
  scorer.report_giving_up_to(gave_up_);
  return std::optional<PhraseScorer>(std::move(scorer));
}

TessaryResult<std::unique_ptr<Scorer>> PhraseWeight::scorer(const SegmentReader& reader, Score boost) const {
  ASSIGN_OR_RETURN(std::optional<PhraseScorer> phrase, phrase_scorer(reader, boost));
  if (!phrase) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  return std::unique_ptr<Scorer>(std::make_unique<PhraseScorer>(std::move(*phrase)));
}

TessaryResult<void> PhraseWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                                   PruningCallback callback) const {
  ASSIGN_OR_RETURN(std::optional<PhraseScorer> phrase, phrase_scorer(reader, 1.0f));
  if (phrase) phrase->for_each_pruning(threshold, callback);
  return {};
}

TessaryResult<void> PhraseWeight::walk_outcome() const {
  if (!gave_up_->load(std::memory_order_relaxed)) return {};
  return quorvex::make_error(TessaryError::invalid_argument(
      fmt::format("Phrase query too costly: a slop of {} over {} terms lets the candidate positions multiply past "
                  "{}; use a smaller slop or fewer terms",
                  slop_, phrase_terms_.size(), PhraseScorer::MAX_CARRIED_POSITIONS)));
}

TessaryResult<scoring::Explanation> PhraseWeight::explain(const SegmentReader& reader, DocId doc) const {
  ASSIGN_OR_RETURN(std::optional<PhraseScorer> phrase, phrase_scorer(reader, 1.0f));
  // The scorer starts on its first match and seeks forward, so a document before it is refused
  // without seeking: first match 7, asked for 3.
  if (!phrase || phrase->doc() > doc || phrase->seek(doc) != doc)
    return quorvex::make_error(scoring::does_not_match(doc));
  const fieldnorm::FieldNormReader& norms = phrase->fieldnorm_reader();
  const std::uint8_t fieldnorm_id = doc < norms.num_docs() ? norms.fieldnorm_id(doc) : 0;
  scoring::Explanation explanation("Phrase Scorer", phrase->score());
  // The unboosted weight agrees with the score above, as the scorer was built with a boost of 1.
  if (similarity_weight_opt_) {
    explanation.add_detail(similarity_weight_opt_->explain(fieldnorm_id, phrase->phrase_count()));
  }
  return explanation;
}

}  // namespace tessary::query
