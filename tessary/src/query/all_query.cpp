/*
 * Matches documents by comparing ids with max_doc alone, so no term data or scoring statistics are
 * read.
 */
#include "tessary/src/query/all_query.h"

#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/all_scorer.h"
#include "tessary/src/query/boost_scorer.h"

namespace tessary::query {

TessaryResult<std::unique_ptr<Scorer>> AllWeight::scorer(const SegmentReader& reader, Score boost) const {
  AllScorer all(reader.max_doc());
  // Exactly 1.0 adds no wrapper; NaN fails the test and is wrapped.
  if (boost == 1.0f) return std::unique_ptr<Scorer>(std::make_unique<AllScorer>(all));
  return std::unique_ptr<Scorer>(std::make_unique<BoostScorer<AllScorer>>(all, boost));
}

TessaryResult<scoring::Explanation> AllWeight::explain(const SegmentReader& reader, DocId doc) const {
  // Deleted documents are not told apart here: with max_doc 10, id 9 is explained and id 10 gives
  // the error.
  if (doc >= reader.max_doc()) return quorvex::make_error(scoring::does_not_match(doc));
  return scoring::Explanation("AllQuery", 1.0f);
}

TessaryResult<std::unique_ptr<Weight>> AllQuery::weight(const EnableScoring& /*enable_scoring*/) const {
  // The scoring argument is ignored because the weight holds no state.
  return std::unique_ptr<Weight>(std::make_unique<AllWeight>());
}

}  // namespace tessary::query
