// The query of the documents in which a phrase is followed by a term that
// starts with a prefix ("big ca" finding big cat and big car). The term with
// the greatest offset is the prefix; per segment it expands to at most
// `max_expansions` (50) dictionary keys, the smallest in byte order.
//
// With phrase terms, the weight is a `PhrasePrefixWeight` (the field must
// have positions; BM25 over the phrase terms when scoring). With the prefix
// alone, it is an `InvertedIndexRangeWeight` over [prefix, prefix_end) (no
// upper bound for an empty or all-0xFF prefix) limited to `max_expansions`
// terms: constant scores, no positions needed.
//
// Caller bugs (InvariantViolation): no term ("A phrase prefix query is
// required to have at least one term."), terms of several fields ("All
// terms from a phrase query must belong to the same field"). Errors: a
// field without positions is SchemaError "Applied phrase query on field
// <name>, which does not have positions indexed"; statistics errors come
// back unchanged.
//
// Debug form: "PhrasePrefixQuery { field: Field(<id>), phrase_terms: [...],
// prefix: (<offset>, <term>), max_expansions: 50 }". Immutable; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessary/src/query/phrase_prefix_weight.h"
#include "tessary/src/query/query.h"
#include "tessary/src/schema/term.h"

namespace tessary::query {

class PhrasePrefixQuery final : public Query {
 public:
  static constexpr std::uint32_t MAX_EXPANSIONS = 50;

  // Sorts the terms by offset, stably; the last one is the prefix.
  [[nodiscard]] static PhrasePrefixQuery new_with_offset(std::vector<std::pair<std::size_t, Term>> terms);

  [[nodiscard]] std::unique_ptr<Query> box_clone() const override {
    return std::make_unique<PhrasePrefixQuery>(*this);
  }
  [[nodiscard]] std::string debug_string() const override;
  [[nodiscard]] TessaryResult<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;
  // The phrase terms in offset order, each needing positions; never the
  // prefix.
  void query_terms(QueryTermVisitor visitor) const override;

  // None when the query holds only the prefix.
  [[nodiscard]] TessaryResult<std::optional<PhrasePrefixWeight>> phrase_prefix_query_weight(
      const EnableScoring& enable_scoring) const;

  [[nodiscard]] Field field() const noexcept { return field_; }
  // The phrase terms without offsets, the prefix excluded.
  [[nodiscard]] std::vector<Term> phrase_terms() const;
  [[nodiscard]] const std::pair<std::size_t, Term>& prefix() const noexcept { return prefix_; }
  [[nodiscard]] std::uint32_t max_expansions() const noexcept { return max_expansions_; }

 private:
  PhrasePrefixQuery(Field field, std::vector<std::pair<std::size_t, Term>> phrase_terms,
                    std::pair<std::size_t, Term> prefix)
      : field_(field), phrase_terms_(std::move(phrase_terms)), prefix_(std::move(prefix)) {}

  Field field_;
  std::vector<std::pair<std::size_t, Term>> phrase_terms_;
  std::pair<std::size_t, Term> prefix_;
  std::uint32_t max_expansions_ = MAX_EXPANSIONS;
};

}  // namespace tessary::query
