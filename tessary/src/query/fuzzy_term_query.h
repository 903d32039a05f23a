// The query of the documents of one field holding a term within an edit
// distance (0, 1 or 2, counted in characters) of the query term's text, or,
// in prefix mode, a term with a prefix within that distance. A swap of two
// adjacent characters costs one edit with `transposition_cost_one`, else
// two. Every match scores the boost.
//
// The weight turns the text into a Levenshtein automaton built from the
// shared builder of its distance and flag (AUTOMATON_BUILDER), then runs an
// `AutomatonWeight` over it. For a JSON term the automaton judges the whole
// dictionary key (path, 0x00, 's', string) and, when the term has an
// end-of-path byte, the stream is restricted to that path.
//
// Errors, all InvalidArgument and all when the weight is built:
// - distance 3 or more: "Levenshtein distance of <d> is not allowed. Choose
//   a value less than 3";
// - a text term that is not UTF-8, or a term of another type than text or
//   JSON: "The fuzzy term query requires a string term.";
// - a JSON value that is not a string: "The fuzzy term query requires a
//   string path type for a json term. Found <type>" (`U64`, `F64`, ...);
// - a JSON term that is not UTF-8: "Failed to convert json term value bytes
//   to utf8 string.".
// Caller bugs (InvariantViolation): a term without a type code, a JSON path
// without a value type after its end-of-path byte.
//
// The text's length is not bounded here (the automaton grows with it):
// callers taking terms from users bound them.
//
// Debug form: "FuzzyTermQuery { term: ..., distance: ..., transposition_cost_one:
// ..., prefix: ... }". Immutable; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tessary/levenshtein/dfa.h"
#include "tessary/src/query/automaton_weight.h"
#include "tessary/src/query/query.h"
#include "tessary/src/schema/term.h"

namespace tessary::query {

// One Levenshtein automaton, as the automaton weight runs it.
class DfaWrapper {
 public:
  using State = levenshtein::Dfa::State;

  explicit DfaWrapper(levenshtein::Dfa dfa) : dfa_(std::move(dfa)) {}

  [[nodiscard]] State start() const { return dfa_.start(); }
  [[nodiscard]] State accept(State s, std::uint8_t b) const { return dfa_.accept(s, b); }
  [[nodiscard]] bool is_match(State s) const { return dfa_.is_match(s); }
  [[nodiscard]] bool is_dead(State s) const { return dfa_.is_dead(s); }

  [[nodiscard]] const levenshtein::Dfa& dfa() const noexcept { return dfa_; }

 private:
  levenshtein::Dfa dfa_;
};

class FuzzyTermQuery final : public Query {
 public:
  FuzzyTermQuery(Term term, std::uint8_t distance, bool transposition_cost_one, bool prefix = false)
      : term_(std::move(term)), distance_(distance), transposition_cost_one_(transposition_cost_one),
        prefix_(prefix) {}
  // The query in prefix mode.
  [[nodiscard]] static FuzzyTermQuery new_prefix(Term term, std::uint8_t distance, bool transposition_cost_one) {
    return FuzzyTermQuery(std::move(term), distance, transposition_cost_one, true);
  }

  [[nodiscard]] std::unique_ptr<Query> box_clone() const override { return std::make_unique<FuzzyTermQuery>(*this); }
  [[nodiscard]] std::string debug_string() const override;
  // The weight of `specialized_weight`, whatever the scoring.
  [[nodiscard]] TessaryResult<std::unique_ptr<Weight>> weight(const EnableScoring& enable_scoring) const override;

  [[nodiscard]] TessaryResult<AutomatonWeight<DfaWrapper>> specialized_weight() const;

  [[nodiscard]] const Term& term() const noexcept { return term_; }
  [[nodiscard]] std::uint8_t distance() const noexcept { return distance_; }
  [[nodiscard]] bool transposition_cost_one() const noexcept { return transposition_cost_one_; }
  [[nodiscard]] bool prefix() const noexcept { return prefix_; }

 private:
  Term term_;
  std::uint8_t distance_;
  bool transposition_cost_one_;
  bool prefix_;
};

}  // namespace tessary::query
