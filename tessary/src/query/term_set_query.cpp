/*
 * Groups the terms by field once, at construction; the debug form, the term visitor and the weight
 * all read that map. The constructor leaves each list sorted and free of repeats, and the weight
 * relies on this when it passes the lists to the automaton builder without sorting again.
 */
#include "tessary/src/query/term_set_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "src/common/result.h"
#include "tessary/src/query/automaton_weight.h"
#include "tessary/src/query/set_dfa_wrapper.h"

namespace tessary::query {

TermSetQuery::TermSetQuery(std::vector<Term> terms) {
  for (Term& term : terms) {
    // Copied out before the move below, which may leave `term` without its contents.
    const Field field = term.field();
    terms_map_[field].push_back(std::move(term));
  }
  for (auto& [field, list] : terms_map_) {
    std::sort(list.begin(), list.end());
    // `unique` drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a,
    // b, b and then a, b.
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
}

std::string TermSetQuery::debug_string() const {
  std::string map;
  for (const auto& [field, list] : terms_map_) {
    std::string terms;
    for (const Term& term : list) terms += (terms.empty() ? "" : ", ") + term.debug_string();
    map += fmt::format("{}{}: [{}]", map.empty() ? "" : ", ", field.debug_string(), terms);
  }
  return "TermSetQuery { terms_map: {" + map + "} }";
}

void TermSetQuery::query_terms(QueryTermVisitor visitor) const {
  for (const auto& [field, list] : terms_map_) {
    for (const Term& term : list) visitor(term, false);
  }
}

TessaryResult<BooleanWeight<DoNothingCombiner>> TermSetQuery::specialized_weight(const Schema& schema) const {
  std::vector<std::pair<Occur, std::unique_ptr<Weight>>> clauses;
  clauses.reserve(terms_map_.size());
  for (const auto& [field, list] : terms_map_) {
    const FieldEntry& entry = schema.get_field_entry(field);
    if (!entry.field_type().is_indexed()) {
      return quorvex::make_error(
          TessaryError::schema_error(fmt::format("Field {} is not indexed.", quorvex::debug_str(entry.name()))));
    }
    // Copied in list order, since the builder needs strictly increasing keys. The buffers last for
    // one field only: the finished automaton keeps its own tables and does not refer to them.
    std::vector<std::vector<std::uint8_t>> keys;
    keys.reserve(list.size());
    for (const Term& term : list) {
      const auto bytes = term.serialized_value_bytes();
      keys.emplace_back(bytes.begin(), bytes.end());
    }
    ASSIGN_OR_RETURN(SetDfaWrapper set, SetDfaWrapper::from_sorted_keys(keys));
    clauses.emplace_back(Occur::Should, std::make_unique<AutomatonWeight<SetDfaWrapper>>(
                                            field, std::make_shared<const SetDfaWrapper>(std::move(set))));
  }
  // Without terms the loop adds no clause, and the weight is built from an empty list rather than
  // failing.
  return BooleanWeight<DoNothingCombiner>(std::move(clauses), 1, false, [] { return DoNothingCombiner(); });
}

TessaryResult<std::unique_ptr<Weight>> TermSetQuery::weight(const EnableScoring& enable_scoring) const {
  // Of `enable_scoring` only the schema is used. The concrete weight is moved to the heap to be
  // returned through the base type.
  ASSIGN_OR_RETURN(BooleanWeight<DoNothingCombiner> weight, specialized_weight(enable_scoring.schema()));
  return std::unique_ptr<Weight>(std::make_unique<BooleanWeight<DoNothingCombiner>>(std::move(weight)));
}

}  // namespace tessary::query
