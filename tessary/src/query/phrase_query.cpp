/*
 * Validates and orders the terms of a phrase, then builds the weight that matches and scores them.
 * weight() wraps phrase_weight(), which checks the field before it gathers statistics, so a field
 * without positions is reported first. check_phrase_field() is also used by the phrase prefix
 * query, which makes both fail with the same error.
 */
#include "tessary/src/query/phrase_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "src/common/invariant.h"
#include "src/common/result.h"

namespace tessary::query {

PhraseQuery PhraseQuery::new_with_offset_and_slop(std::vector<std::pair<std::size_t, Term>> terms,
                                                  std::uint32_t slop) {
  // One term has no relative position to check, and PhraseScorer also requires two.
  quorvex::check_invariant(terms.size() > 1, "A phrase query is required to have strictly more than one term.");
  // Offsets matter only relative to each other: terms {(3, a), (1, b)} become b, a, with a two
  // positions after b.
  std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const Field field = terms.front().second.field();
  quorvex::check_invariant(
      std::all_of(terms.begin(), terms.end(), [&](const auto& t) { return t.second.field() == field; }),
      "All terms from a phrase query must belong to the same field");
  return PhraseQuery(field, std::move(terms), slop);
}

std::string PhraseQuery::debug_string() const {
  std::string terms;
  for (const auto& [offset, term] : phrase_terms_) {
    terms += fmt::format("{}({}, {})", terms.empty() ? "" : ", ", offset, term.debug_string());
  }
  return fmt::format("PhraseQuery {{ field: {}, phrase_terms: [{}], slop: {} }}", field_.debug_string(), terms, slop_);
}

std::vector<Term> PhraseQuery::phrase_terms() const {
  std::vector<Term> terms;
  terms.reserve(phrase_terms_.size());
  for (const auto& [offset, term] : phrase_terms_) terms.push_back(term);
  return terms;
}

void PhraseQuery::query_terms(QueryTermVisitor visitor) const {
  for (const auto& [offset, term] : phrase_terms_) visitor(term, true);
}

TessaryResult<void> check_phrase_field(const Schema& schema, Field field) {
  const FieldEntry& entry = schema.get_field_entry(field);
  const std::optional<IndexRecordOption> option = entry.field_type().get_index_record_option();
  // An empty option also differs from the required value, so a field with no record option is
  // rejected too.
  if (option != IndexRecordOption::WithFreqsAndPositions) {
    return quorvex::make_error(TessaryError::schema_error(
        fmt::format("Applied phrase query on field {}, which does not have positions indexed",
                    quorvex::debug_str(entry.name()))));
  }
  return {};
}

TessaryResult<PhraseWeight> PhraseQuery::phrase_weight(const EnableScoring& enable_scoring) const {
  TRY(check_phrase_field(enable_scoring.schema(), field_));
  std::optional<scoring::Bm25Weight> similarity;
  // Without a provider the similarity stays empty, and PhraseScorer then only tests whether the
  // phrase exists instead of counting it.
  if (const scoring::Bm25StatisticsProvider* provider = enable_scoring.statistics_provider()) {
    const std::vector<Term> terms = phrase_terms();
    ASSIGN_OR_RETURN(similarity, scoring::Bm25Weight::for_terms(*provider, terms));
  }
  // The terms are copied, so the query stays usable and can build more weights.
  return PhraseWeight(phrase_terms_, std::move(similarity), slop_);
}

TessaryResult<std::unique_ptr<Weight>> PhraseQuery::weight(const EnableScoring& enable_scoring) const {
  ASSIGN_OR_RETURN(PhraseWeight weight, phrase_weight(enable_scoring));
  return std::unique_ptr<Weight>(std::make_unique<PhraseWeight>(std::move(weight)));
}

}  // namespace tessary::query
