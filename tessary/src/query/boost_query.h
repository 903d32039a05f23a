// A query whose scores are another query's times a boost.
//
// With scoring on, its weight is the inner weight wrapped in a
// `BoostWeight`; with scoring off it is the inner weight itself (a count or
// a deletion ignores the boost). `BoostWeight::scorer` multiplies its boost
// into the one it is given (f32, outer boost first) and asks the inner
// weight for that scorer, adding no wrapper; `count` is the inner weight's;
// the walks are the defaults over its own scorer. Errors of the inner
// query or weight come back unchanged.
//
// Debug form: "Boost(query=<inner>, boost=<boost>)". Immutable; any thread.
#pragma once

#include <memory>
#include <string>

#include "tessary/src/query/query.h"
#include "tessary/src/query/weight.h"

namespace tessary::query {

class BoostWeight final : public Weight {
 public:
  BoostWeight(std::unique_ptr<Weight> weight, Score boost) : weight_(std::move(weight)), boost_(boost) {}

  [[nodiscard]] TessaryResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                              Score boost) const override;
  // "Boost x<boost> of ..." over the inner explanation, its value times the
  // boost.
  [[nodiscard]] TessaryResult<scoring::Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  [[nodiscard]] TessaryResult<std::uint32_t> count(const SegmentReader& reader) const override;
  [[nodiscard]] TessaryResult<void> walk_outcome() const override { return weight_->walk_outcome(); }

  [[nodiscard]] Score boost() const noexcept { return boost_; }

 private:
  std::unique_ptr<Weight> weight_;
  Score boost_;
};

class BoostQuery final : public Query {
 public:
  BoostQuery(std::unique_ptr<Query> query, Score boost) : query_(std::move(query)), boost_(boost) {}
  BoostQuery(const BoostQuery& other) : Query(other), query_(other.query_->box_clone()), boost_(other.boost_) {}
  BoostQuery& operator=(const BoostQuery& other) {
    if (this != &other) {
      query_ = other.query_->box_clone();
      boost_ = other.boost_;
    }
    return *this;
  }

  [[nodiscard]] std::unique_ptr<Query> box_clone() const override { return std::make_unique<BoostQuery>(*this); }
  [[nodiscard]] QueryKind kind() const noexcept override { return QueryKind::Boost; }
  [[nodiscard]] std::string debug_string() const override;
  [[nodiscard]] TessaryResult<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;
  void query_terms(QueryTermVisitor visitor) const override { query_->query_terms(visitor); }

  [[nodiscard]] const Query& query() const noexcept { return *query_; }
  [[nodiscard]] Score boost() const noexcept { return boost_; }

 private:
  std::unique_ptr<Query> query_;
  Score boost_;
};

}  // namespace tessary::query
