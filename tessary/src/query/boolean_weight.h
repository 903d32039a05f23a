// The compiled form of a boolean query: one weight per clause, each with
// its `Occur`.
//
// Per segment the clause scorers become one scorer by a fixed table:
// all-documents and empty scorers (by exact type: a boosted all-scorer is
// not recognised) are removed first and only counted; an empty required
// clause or an all-documents excluded clause matches nothing; `Should`
// clauses are ignored, optional (they only add score beside required
// clauses), or required (at least `minimum_number_should_match` of them,
// the removed all-scorers counting as matches); required parts are
// intersected and excluded ones subtracted. A query of nothing but
// `Should` term clauses that read frequencies stays a plain list of term
// scorers (`TermUnion`), which top-k collection walks with block-WAND.
// Unions and disjunctions take their combiners from the factory given to
// `complex_scorer`; the required-optional scorer combines with the
// weight's own `C` (`SumCombiner` for `BooleanQuery`, `DoNothingCombiner`
// for unscored users). Impossible constraints give a scorer matching
// nothing, never an error.
//
// `scorer` answers a weight without clauses (nothing) and one with a
// single clause (that clause's scorer, or nothing for `MustNot`) without
// the table; the walks always go through it. Clause errors come back
// unchanged and drop what was built; `explain` skips clause explanations
// that fail. The walks end with an InvalidData I/O error at a document id
// at or beyond the segment's max_doc (only damaged postings hold one), so
// callbacks may index per-document arrays with the ids they get.
//
// Immutable; serves any number of segments from any thread (the factory
// is safe to call concurrently).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "src/common/result.h"
#include "tessary/query-grammar/occur.h"
#include "tessary/src/query/score_combiner.h"
#include "tessary/src/query/term_scorer.h"
#include "tessary/src/query/weight.h"

namespace tessary::query {

using query_grammar::Occur;

// The intermediate result of building a boolean scorer: the term scorers
// of a plain disjunction held by value (`TermUnion`, two or more, all
// reading frequencies), or any scorer (`Other`).
using TermUnion = std::vector<TermScorer>;
using SpecializedScorer = std::variant<TermUnion, std::unique_ptr<Scorer>>;

template <ScoreCombiner C>
class BooleanWeight final : public Weight {
 public:
  BooleanWeight(std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights,
                std::uint64_t minimum_number_should_match, bool scoring_enabled, ScoreCombinerFn<C> score_combiner_fn)
      : weights_(std::move(weights)), minimum_number_should_match_(minimum_number_should_match),
        scoring_enabled_(scoring_enabled), score_combiner_fn_(std::move(score_combiner_fn)) {}

  [[nodiscard]] TessaryResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                              Score boost) const override;
  // "BooleanClause. sum of ..." with the explanations of the `Should` and
  // `Must` clauses; "BooleanQuery with no scoring" (1.0) with scoring off.
  [[nodiscard]] TessaryResult<scoring::Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  [[nodiscard]] TessaryResult<void> for_each(const SegmentReader& reader, ScoredDocCallback callback) const override;
  [[nodiscard]] TessaryResult<void> for_each_no_score(const SegmentReader& reader,
                                                      DocBlockCallback callback) const override;
  [[nodiscard]] TessaryResult<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                                     PruningCallback callback) const override;
  [[nodiscard]] TessaryResult<void> walk_outcome() const override {
    for (const auto& [occur, weight] : weights_) TRY(weight->walk_outcome());
    return {};
  }

  // The table, with `factory` giving the unions' and disjunctions'
  // combiners.
  template <ScoreCombiner TC>
  [[nodiscard]] TessaryResult<SpecializedScorer> complex_scorer(const SegmentReader& reader, Score boost,
                                                                const ScoreCombinerFn<TC>& factory) const;

  [[nodiscard]] const std::vector<std::pair<Occur, std::unique_ptr<Weight>>>& weights() const noexcept {
    return weights_;
  }
  [[nodiscard]] std::uint64_t minimum_number_should_match() const noexcept { return minimum_number_should_match_; }
  [[nodiscard]] bool scoring_enabled() const noexcept { return scoring_enabled_; }

 private:
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights_;
  std::uint64_t minimum_number_should_match_;
  bool scoring_enabled_;
  ScoreCombinerFn<C> score_combiner_fn_;
};

extern template class BooleanWeight<SumCombiner>;
extern template class BooleanWeight<DoNothingCombiner>;

}  // namespace tessary::query
