// The query of no document: its scorer is exhausted from the start, its
// count is 0, `for_each` and `for_each_pruning` never call back and
// `for_each_no_score` calls back once with an empty list; every document
// "does not match". Immutable; any thread.
#pragma once

#include <memory>
#include <string>

#include "tessary/src/query/query.h"
#include "tessary/src/query/weight.h"

namespace tessary::query {

class EmptyWeight final : public Weight {
 public:
  [[nodiscard]] TessaryResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                              Score boost) const override;
  [[nodiscard]] TessaryResult<scoring::Explanation> explain(const SegmentReader& reader, DocId doc) const override;
};

class EmptyQuery final : public Query {
 public:
  [[nodiscard]] std::unique_ptr<Query> box_clone() const override { return std::make_unique<EmptyQuery>(*this); }
  [[nodiscard]] QueryKind kind() const noexcept override { return QueryKind::Empty; }
  [[nodiscard]] std::string debug_string() const override { return "EmptyQuery"; }
  [[nodiscard]] TessaryResult<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;
};

}  // namespace tessary::query
