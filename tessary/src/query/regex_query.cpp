/*
 * Pairs a compiled regex with one field and passes both to an automaton weight, sharing the regex
 * by pointer.
 */
#include "tessary/src/query/regex_query.h"

#include "src/common/invariant.h"
#include "tessary/src/query/automaton_weight.h"

namespace tessary::query {

RegexQuery::RegexQuery(std::shared_ptr<const regex::Regex> regex, Field field)
    : regex_(std::move(regex)), field_(field) {
  // Tests the member because the move has already emptied the parameter; debug_string later
  // dereferences the pointer unchecked.
  quorvex::check_invariant(regex_ != nullptr, "A regex query needs a compiled regex");
}

std::string RegexQuery::debug_string() const {
  return "RegexQuery { regex: " + regex_->debug_string() + ", field: " + field_.debug_string() + " }";
}

TessaryResult<std::unique_ptr<Weight>> RegexQuery::weight(const EnableScoring& /*enable_scoring*/) const {
  return std::unique_ptr<Weight>(std::make_unique<AutomatonWeight<regex::Regex>>(field_, regex_));
}

}  // namespace tessary::query
