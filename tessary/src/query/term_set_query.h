// The query of the documents holding at least one of a set of terms, over
// one or more fields, without relevance scores.
//
// `new` groups the terms by field, sorts each field's list (term order) and
// drops repeats. The weight builds one key-set automaton per field (keys:
// the terms' value bytes), in ascending field id, and joins the fields'
// `AutomatonWeight`s as `Should` clauses of an unscored `BooleanWeight`: a
// set over one field scores its matches with the boost, one over several
// fields scores 1.0; a set without terms matches nothing. For a JSON field
// the whole key must be one of the set's (path, value type and value).
//
// Errors: a field that is not indexed is SchemaError "Field <name> is not
// indexed." (the first such field by id); an automaton that cannot be built
// (terms of one field differing only in their type byte give equal keys) is
// IoError. The scoring mode is ignored.
//
// Debug form: "TermSetQuery { terms_map: {Field(<id>): [<term>, ...], ...} }".
// Immutable; any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tessary/src/query/boolean_weight.h"
#include "tessary/src/query/query.h"
#include "tessary/src/query/score_combiner.h"
#include "tessary/src/schema/term.h"

namespace tessary::query {

class TermSetQuery final : public Query {
 public:
  explicit TermSetQuery(std::vector<Term> terms);

  [[nodiscard]] std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermSetQuery>(*this); }
  [[nodiscard]] std::string debug_string() const override;
  [[nodiscard]] TessaryResult<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;
  // Every term of every field, by field id and term order, without positions.
  void query_terms(QueryTermVisitor visitor) const override;

  [[nodiscard]] TessaryResult<BooleanWeight<DoNothingCombiner>> specialized_weight(const Schema& schema) const;

  [[nodiscard]] const std::map<Field, std::vector<Term>>& terms_map() const noexcept { return terms_map_; }

 private:
  std::map<Field, std::vector<Term>> terms_map_;
};

}  // namespace tessary::query
