// The query of the documents of one field holding a term whose whole text
// matches a regular expression (the pattern b does not select the term
// abc). Every match scores the boost.
//
// The expression is compiled before the query exists (by the query parser)
// and shared: clones and weights hold the same compiled automaton, nothing
// is recompiled. The weight is an `AutomatonWeight` over it, built without
// failing whatever the scoring; search errors are that weight's.
//
// Debug form: "RegexQuery { regex: <the compiled regex>, field: Field(<id>) }".
// Immutable; any thread.
#pragma once

#include <memory>
#include <string>

#include "tessary/regex/regex.h"
#include "tessary/src/query/query.h"
#include "tessary/src/schema/field.h"

namespace tessary::query {

class RegexQuery final : public Query {
 public:
  // Precondition: `regex` is not null.
  RegexQuery(std::shared_ptr<const regex::Regex> regex, Field field);

  [[nodiscard]] std::unique_ptr<Query> box_clone() const override { return std::make_unique<RegexQuery>(*this); }
  [[nodiscard]] std::string debug_string() const override;
  [[nodiscard]] TessaryResult<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;

  [[nodiscard]] const std::shared_ptr<const regex::Regex>& regex() const noexcept { return regex_; }
  [[nodiscard]] Field field() const noexcept { return field_; }

 private:
  std::shared_ptr<const regex::Regex> regex_;
  Field field_;
};

}  // namespace tessary::query
