/*
 * Applies a boost in two ways: scorers get it through the boost handed down to the inner weight,
 * while explanations, whose call takes no boost, get it multiplied into the finished inner value.
 */
#include "tessary/src/query/boost_query.h"

#include "src/common/debug_format.h"
#include "src/common/result.h"

namespace tessary::query {

TessaryResult<std::unique_ptr<Scorer>> BoostWeight::scorer(const SegmentReader& reader, Score boost) const {
  // An incoming boost of 3 with a boost_ of 2 asks the inner weight for 6.
  return weight_->scorer(reader, boost * boost_);
}

TessaryResult<scoring::Explanation> BoostWeight::explain(const SegmentReader& reader, DocId doc) const {
  ASSIGN_OR_RETURN(scoring::Explanation inner, weight_->explain(reader, doc));
  // The value is read here because the next statement moves inner away as the detail.
  scoring::Explanation explanation = scoring::Explanation::new_with_string(
      "Boost x" + quorvex::format_f32(boost_) + " of ...", inner.value() * boost_);
  explanation.add_detail(std::move(inner));
  return explanation;
}

// A boost changes scores, not which documents match.
TessaryResult<std::uint32_t> BoostWeight::count(const SegmentReader& reader) const { return weight_->count(reader); }

std::string BoostQuery::debug_string() const {
  return "Boost(query=" + query_->debug_string() + ", boost=" + quorvex::format_f32(boost_) + ")";
}

TessaryResult<std::unique_ptr<Weight>> BoostQuery::weight(const EnableScoring& enable_scoring) const {
  ASSIGN_OR_RETURN(std::unique_ptr<Weight> inner, query_->weight(enable_scoring));
  if (!enable_scoring.is_scoring_enabled()) return inner;
  return std::unique_ptr<Weight>(std::make_unique<BoostWeight>(std::move(inner), boost_));
}

}  // namespace tessary::query
