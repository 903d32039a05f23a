// The query of every document: each document of a segment, deleted ones
// included in the walks (counts see only alive ones), with score 1.0.
//
// `AllWeight::scorer` gives an `AllScorer`, wrapped in a `BoostScorer` only
// for a boost other than exactly 1.0 (NaN included); the walks are the
// defaults over it. Immutable; any thread.
#pragma once

#include <memory>
#include <string>

#include "tessary/src/query/query.h"
#include "tessary/src/query/weight.h"

namespace tessary::query {

class AllWeight final : public Weight {
 public:
  [[nodiscard]] TessaryResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                              Score boost) const override;
  // "AllQuery" with value 1.0 for a document below max_doc.
  [[nodiscard]] TessaryResult<scoring::Explanation> explain(const SegmentReader& reader, DocId doc) const override;
};

class AllQuery final : public Query {
 public:
  [[nodiscard]] std::unique_ptr<Query> box_clone() const override { return std::make_unique<AllQuery>(*this); }
  [[nodiscard]] QueryKind kind() const noexcept override { return QueryKind::All; }
  [[nodiscard]] std::string debug_string() const override { return "AllQuery"; }
  // An `AllWeight` whatever the scoring.
  [[nodiscard]] TessaryResult<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;
};

}  // namespace tessary::query
