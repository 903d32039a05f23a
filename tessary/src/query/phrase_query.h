// The query of the documents of one field in which terms occur at given
// relative positions: exactly (slop 0), or within a total distance budget
// (the slop, spent across the terms). Scored by BM25 over the phrase terms
// with the number of occurrences as tf when scores are wanted.
//
// Caller bugs (InvariantViolation): fewer than two terms ("A phrase query is
// required to have strictly more than one term."), terms of several fields
// ("All terms from a phrase query must belong to the same field").
// Errors: a field without positions is SchemaError "Applied phrase query on
// field <name>, which does not have positions indexed" (the name in quoted
// debug form); errors of the statistics come back unchanged.
//
// Debug form: "PhraseQuery { field: Field(<id>), phrase_terms: [(<offset>,
// <term>), ...], slop: <slop> }". Immutable; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tessary/src/query/phrase_weight.h"
#include "tessary/src/query/query.h"
#include "tessary/src/schema/term.h"

namespace tessary::query {

class PhraseQuery final : public Query {
 public:
  // Sorts the terms by offset, stably (equal offsets keep their order).
  [[nodiscard]] static PhraseQuery new_with_offset_and_slop(std::vector<std::pair<std::size_t, Term>> terms,
                                                            std::uint32_t slop);

  [[nodiscard]] std::unique_ptr<Query> box_clone() const override { return std::make_unique<PhraseQuery>(*this); }
  [[nodiscard]] std::string debug_string() const override;
  [[nodiscard]] TessaryResult<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;
  // Every term in offset order, each needing positions.
  void query_terms(QueryTermVisitor visitor) const override;

  [[nodiscard]] TessaryResult<PhraseWeight> phrase_weight(const EnableScoring& enable_scoring) const;

  [[nodiscard]] Field field() const noexcept { return field_; }
  [[nodiscard]] std::uint32_t slop() const noexcept { return slop_; }
  // The terms in offset order, without offsets.
  [[nodiscard]] std::vector<Term> phrase_terms() const;
  [[nodiscard]] const std::vector<std::pair<std::size_t, Term>>& phrase_terms_with_offsets() const noexcept {
    return phrase_terms_;
  }

 private:
  PhraseQuery(Field field, std::vector<std::pair<std::size_t, Term>> phrase_terms, std::uint32_t slop)
      : field_(field), phrase_terms_(std::move(phrase_terms)), slop_(slop) {}

  Field field_;
  std::vector<std::pair<std::size_t, Term>> phrase_terms_;
  std::uint32_t slop_;
};

// SchemaError "Applied phrase query on field <name>, which does not have
// positions indexed" unless `field` is indexed with positions.
[[nodiscard]] TessaryResult<void> check_phrase_field(const Schema& schema, Field field);

}  // namespace tessary::query
