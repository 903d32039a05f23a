// The query of the documents holding one term in one field, scored with
// BM25 when scores are wanted. With scoring off (counts, deletions) its
// weight reads the postings without frequencies.
//
// A fast field that is not indexed is answered from its column when no
// score is wanted: the weight is that of the range [term, term] (facets
// excepted).
//
// Errors: a field that is not indexed is SchemaError "Field <name> is not
// indexed." (a fast one too when scoring is on). Caller bugs
// (InvariantViolation): a term whose first byte is no type code, a field
// outside the schema.
//
// Debug form: "TermQuery(<term>)". Immutable; any thread.
#pragma once

#include <memory>
#include <string>

#include "tessary/src/query/query.h"
#include "tessary/src/query/term_weight.h"
#include "tessary/src/schema/index_record_option.h"
#include "tessary/src/schema/term.h"

namespace tessary::query {

class TermQuery final : public Query {
 public:
  // `index_record_option`: what to read of the postings when scoring.
  TermQuery(Term term, IndexRecordOption index_record_option)
      : term_(std::move(term)), index_record_option_(index_record_option) {}

  [[nodiscard]] std::unique_ptr<Query> box_clone() const override { return std::make_unique<TermQuery>(*this); }
  [[nodiscard]] QueryKind kind() const noexcept override { return QueryKind::Term; }
  [[nodiscard]] std::string debug_string() const override { return "TermQuery(" + term_.debug_string() + ")"; }
  [[nodiscard]] TessaryResult<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;
  // Reports the term once, without positions.
  void query_terms(QueryTermVisitor visitor) const override { visitor(term_, false); }

  [[nodiscard]] TessaryResult<TermWeight> specialized_weight(const EnableScoring& enable_scoring) const;

  [[nodiscard]] const Term& term() const noexcept { return term_; }
  [[nodiscard]] IndexRecordOption index_record_option() const noexcept { return index_record_option_; }

 private:
  Term term_;
  IndexRecordOption index_record_option_;
};

}  // namespace tessary::query
