// A query of clauses, each a sub-query with its `Occur`: `Should` clauses
// may match and add score, `Must` clauses have to match and add score,
// `MustNot` clauses must not match and never score.
//
// `minimum_number_should_match` is 1 when every clause is `Should` (so at
// least one has to match) and 0 otherwise; the constructor taking any
// value exists for tests of the weight's other rows. `weight` compiles
// every clause in order (the first error is returned, the rest dropped)
// into a `BooleanWeight<SumCombiner>`. `query_terms` visits every clause,
// `MustNot` ones included. `box_clone` copies every clause.
//
// Debug form: "BooleanQuery { subqueries: [(Should, <query>), ...],
// minimum_number_should_match: 1 }"; `debug_string_pretty` puts each
// element on its own indented line followed by a comma (nested boolean
// queries in the same form).
//
// Immutable after construction; may be read from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessary/query-grammar/occur.h"
#include "tessary/src/query/query.h"

namespace tessary::query {

class BooleanQuery final : public Query {
 public:
  using Clause = std::pair<query_grammar::Occur, std::unique_ptr<Query>>;

  explicit BooleanQuery(std::vector<Clause> subqueries);
  [[nodiscard]] static BooleanQuery with_minimum_number_should_match_for_tests(
      std::vector<Clause> subqueries, std::uint64_t minimum_number_should_match);

  BooleanQuery(const BooleanQuery& other);
  BooleanQuery& operator=(const BooleanQuery& other);
  BooleanQuery(BooleanQuery&&) noexcept = default;
  BooleanQuery& operator=(BooleanQuery&&) noexcept = default;
  ~BooleanQuery() override = default;

  [[nodiscard]] std::unique_ptr<Query> box_clone() const override { return std::make_unique<BooleanQuery>(*this); }
  [[nodiscard]] std::string debug_string() const override;
  [[nodiscard]] std::string debug_string_pretty() const;
  [[nodiscard]] TessaryResult<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;
  void query_terms(QueryTermVisitor visitor) const override;

  [[nodiscard]] const std::vector<Clause>& clauses() const noexcept { return subqueries_; }
  [[nodiscard]] std::uint64_t minimum_number_should_match() const noexcept { return minimum_number_should_match_; }

 private:
  BooleanQuery(std::vector<Clause> subqueries, std::uint64_t minimum_number_should_match)
      : subqueries_(std::move(subqueries)), minimum_number_should_match_(minimum_number_should_match) {}

  std::vector<Clause> subqueries_;
  std::uint64_t minimum_number_should_match_;
};

}  // namespace tessary::query
