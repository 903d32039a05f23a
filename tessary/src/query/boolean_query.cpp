/*
 * Turns a list of clauses into a weight, and handles copying and printing that list. Each clause
 * owns its sub-query through a `unique_ptr`, so copying a query clones every sub-query. The
 * minimum number of matching `Should` clauses is fixed at construction and passed unchanged to the
 * `BooleanWeight` that `weight` builds, which does the matching.
 */
#include "tessary/src/query/boolean_query.h"

#include <algorithm>

#include "src/common/result.h"
#include "tessary/src/query/boolean_weight.h"

namespace tessary::query {
namespace {

using query_grammar::Occur;

std::vector<BooleanQuery::Clause> clone_clauses(const std::vector<BooleanQuery::Clause>& clauses) {
  std::vector<BooleanQuery::Clause> copy;
  copy.reserve(clauses.size());
  for (const auto& [occur, query] : clauses) copy.emplace_back(occur, query->box_clone());
  return copy;
}

// Indents every line but the first by `indent`.
std::string indented(const std::string& text, const std::string& indent) {
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

// The minimum is computed from the member, since the parameter has been moved from by then; this
// relies on `subqueries_` being declared before `minimum_number_should_match_`. An empty list
// gives 1, because `all_of` holds over no elements.
BooleanQuery::BooleanQuery(std::vector<Clause> subqueries)
    : subqueries_(std::move(subqueries)),
      minimum_number_should_match_(
          std::all_of(subqueries_.begin(), subqueries_.end(), [](const Clause& c) { return c.first == Occur::Should; })
              ? 1
              : 0) {}

BooleanQuery BooleanQuery::with_minimum_number_should_match_for_tests(std::vector<Clause> subqueries,
                                                                       std::uint64_t minimum_number_should_match) {
  return BooleanQuery(std::move(subqueries), minimum_number_should_match);
}

BooleanQuery::BooleanQuery(const BooleanQuery& other)
    : Query(other), subqueries_(clone_clauses(other.subqueries_)),
      minimum_number_should_match_(other.minimum_number_should_match_) {}

// The clones are complete before the old clauses are replaced, so a clone that throws leaves this
// query as it was. The self check only saves needless cloning.
BooleanQuery& BooleanQuery::operator=(const BooleanQuery& other) {
  if (this != &other) {
    subqueries_ = clone_clauses(other.subqueries_);
    minimum_number_should_match_ = other.minimum_number_should_match_;
  }
  return *this;
}

std::string BooleanQuery::debug_string() const {
  std::string out = "BooleanQuery { subqueries: [";
  for (std::size_t i = 0; i < subqueries_.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(";
    out += query_grammar::occur_debug_name(subqueries_[i].first);
    out += ", " + subqueries_[i].second->debug_string() + ")";
  }
  out += "], minimum_number_should_match: " + std::to_string(minimum_number_should_match_) + " }";
  return out;
}

std::string BooleanQuery::debug_string_pretty() const {
  std::string out = "BooleanQuery {\n    subqueries: [";
  if (!subqueries_.empty()) {
    out += "\n";
    for (const auto& [occur, query] : subqueries_) {
      const auto* nested = dynamic_cast<const BooleanQuery*>(query.get());
      // The 12 spaces match the column where the nested text starts, so its later lines align with
      // its first. Nesting adds up: a query two levels down is indented by 24. Other queries use
      // their plain debug form.
      const std::string sub = nested ? indented(nested->debug_string_pretty(), "            ") : query->debug_string();
      out += "        (\n            ";
      out += query_grammar::occur_debug_name(occur);
      out += ",\n            " + sub + ",\n        ),\n";
    }
    out += "    ";
  }
  out += "],\n    minimum_number_should_match: " + std::to_string(minimum_number_should_match_) + ",\n}";
  return out;
}

// The combiner is `SumCombiner` even when scoring is disabled; the flag passed along lets the
// weight choose a cheaper one later.
TessaryResult<std::unique_ptr<Weight>> BooleanQuery::weight(const EnableScoring& enable_scoring) const {
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> weights;
  weights.reserve(subqueries_.size());
  for (const auto& [occur, query] : subqueries_) {
    ASSIGN_OR_RETURN(std::unique_ptr<Weight> weight, query->weight(enable_scoring));
    weights.emplace_back(occur, std::move(weight));
  }
  return std::unique_ptr<Weight>(std::make_unique<BooleanWeight<SumCombiner>>(
      std::move(weights), minimum_number_should_match_, enable_scoring.is_scoring_enabled(),
      score_combiner_fn<SumCombiner>()));
}

void BooleanQuery::query_terms(QueryTermVisitor visitor) const {
  for (const auto& [occur, query] : subqueries_) query->query_terms(visitor);
}

}  // namespace tessary::query
