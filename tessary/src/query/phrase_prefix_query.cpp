/*
 * Turns offset-tagged terms into a query and then into one of two weights. Construction sorts the
 * terms and splits the last one off as the prefix, so the phrase list may end up empty. weight()
 * first asks phrase_prefix_query_weight(), which builds the positional weight when phrase terms
 * remain; an empty optional sends it on to a plain range over the dictionary keys that share the
 * prefix.
 */
#include "tessary/src/query/phrase_prefix_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "src/common/result.h"
#include "tessary/src/query/automaton_weight.h"
#include "tessary/src/query/inverted_index_range_weight.h"
#include "tessary/src/query/phrase_query.h"

namespace tessary::query {

PhrasePrefixQuery PhrasePrefixQuery::new_with_offset(std::vector<std::pair<std::size_t, Term>> terms) {
  // Checked first because front() and back() below need an element.
  quorvex::check_invariant(!terms.empty(), "A phrase prefix query is required to have at least one term.");
  std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const Field field = terms.front().second.field();
  // Runs while the prefix is still in the list, so its field is checked too.
  quorvex::check_invariant(
      std::all_of(terms.begin(), terms.end(), [&](const auto& t) { return t.second.field() == field; }),
      "All terms from a phrase query must belong to the same field");
  // For {(2, ca), (0, big)} the sort gives big, ca, so ca becomes the prefix and big stays. On a
  // tie for the greatest offset, the term given last is the prefix.
  std::pair<std::size_t, Term> prefix = std::move(terms.back());
  terms.pop_back();
  return PhrasePrefixQuery(field, std::move(terms), std::move(prefix));
}

std::string PhrasePrefixQuery::debug_string() const {
  std::string terms;
  for (const auto& [offset, term] : phrase_terms_) {
    terms += fmt::format("{}({}, {})", terms.empty() ? "" : ", ", offset, term.debug_string());
  }
  return fmt::format("PhrasePrefixQuery {{ field: {}, phrase_terms: [{}], prefix: ({}, {}), max_expansions: {} }}",
                     field_.debug_string(), terms, prefix_.first, prefix_.second.debug_string(), max_expansions_);
}

std::vector<Term> PhrasePrefixQuery::phrase_terms() const {
  std::vector<Term> terms;
  terms.reserve(phrase_terms_.size());
  for (const auto& [offset, term] : phrase_terms_) terms.push_back(term);
  return terms;
}

void PhrasePrefixQuery::query_terms(QueryTermVisitor visitor) const {
  for (const auto& [offset, term] : phrase_terms_) visitor(term, true);
}

TessaryResult<std::optional<PhrasePrefixWeight>> PhrasePrefixQuery::phrase_prefix_query_weight(
    const EnableScoring& enable_scoring) const {
  // Returned before the field check, so a lone prefix works on a field without positions.
  if (phrase_terms_.empty()) return std::optional<PhrasePrefixWeight>();
  TRY(check_phrase_field(enable_scoring.schema(), field_));
  std::optional<scoring::Bm25Weight> similarity;
  // Without a provider the similarity stays empty and the scorer gives a constant 1.0.
  if (const scoring::Bm25StatisticsProvider* provider = enable_scoring.statistics_provider()) {
    const std::vector<Term> terms = phrase_terms();
    ASSIGN_OR_RETURN(similarity, scoring::Bm25Weight::for_terms(*provider, terms));
  }
  return std::optional<PhrasePrefixWeight>(
      PhrasePrefixWeight(phrase_terms_, prefix_, std::move(similarity), max_expansions_));
}

TessaryResult<std::unique_ptr<Weight>> PhrasePrefixQuery::weight(const EnableScoring& enable_scoring) const {
  ASSIGN_OR_RETURN(std::optional<PhrasePrefixWeight> phrase, phrase_prefix_query_weight(enable_scoring));
  if (phrase) return std::unique_ptr<Weight>(std::make_unique<PhrasePrefixWeight>(std::move(*phrase)));
  const Term& prefix = prefix_.second;
  Bound<Term> upper;
  // The end is excluded: for the bytes "ca" the range runs from "ca" up to but not including "cb".
  if (const auto end = prefix_end(prefix.serialized_value_bytes())) {
    upper = Bound<Term>::excluded(Term::with_bytes_and_field_and_payload(prefix.typ(), field_, *end));
  }
  return std::unique_ptr<Weight>(std::make_unique<InvertedIndexRangeWeight>(field_, Bound<Term>::included(prefix),
                                                                            upper, max_expansions_));
}

}  // namespace tessary::query
