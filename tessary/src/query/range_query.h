// The query of the documents whose value in one field lies between two
// bounds (each included, excluded or unbounded); every match scores the
// boost, with or without scoring.
//
// `new` checks nothing. Its weight takes the lower bound's term, else the
// upper one's, as the reference for the field and value type; a query with
// neither bound set is a caller bug (InvariantViolation "At least one bound
// must be set"), as is a reference term without a type code ("The term has
// an invalid type code"). A fast field (facets excepted, which take the
// dictionary) is answered from its column (`FastFieldRangeWeight`), any
// other field from its term dictionary (`InvertedIndexRangeWeight`, no term
// limit). Errors: a non-fast JSON field is InvalidArgument "RangeQuery on
// JSON is only supported for fast fields currently".
//
// Debug form: "RangeQuery { bounds: BoundsRange { ... } }". Immutable; any
// thread.
#pragma once

#include <memory>
#include <string>

#include "tessary/common/bounds.h"
#include "tessary/src/query/query.h"
#include "tessary/src/schema/term.h"

namespace tessary::query {

class RangeQuery final : public Query {
 public:
  RangeQuery(Bound<Term> lower_bound, Bound<Term> upper_bound)
      : bounds_(std::move(lower_bound), std::move(upper_bound)) {}

  [[nodiscard]] std::unique_ptr<Query> box_clone() const override { return std::make_unique<RangeQuery>(*this); }
  [[nodiscard]] std::string debug_string() const override {
    return "RangeQuery { bounds: " + bounds_.debug_string() + " }";
  }
  [[nodiscard]] TessaryResult<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;

  [[nodiscard]] const BoundsRange<Term>& bounds() const noexcept { return bounds_; }

 private:
  BoundsRange<Term> bounds_;
};

}  // namespace tessary::query
