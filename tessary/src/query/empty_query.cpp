/*
 * Builds the weight and the scorer that match no document: making a scorer succeeds whatever the
 * segment or boost, with an `EmptyScorer`, while `explain` answers every document with the
 * `does_not_match` error.
 */
#include "tessary/src/query/empty_query.h"

#include "tessary/src/query/empty_scorer.h"

namespace tessary::query {

TessaryResult<std::unique_ptr<Scorer>> EmptyWeight::scorer(const SegmentReader& /*reader*/, Score /*boost*/) const {
  return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
}

TessaryResult<scoring::Explanation> EmptyWeight::explain(const SegmentReader& /*reader*/, DocId doc) const {
  return quorvex::make_error(scoring::does_not_match(doc));
}

TessaryResult<std::unique_ptr<Weight>> EmptyQuery::weight(const EnableScoring& /*enable_scoring*/) const {
  return std::unique_ptr<Weight>(std::make_unique<EmptyWeight>());
}

}  // namespace tessary::query
