// Builds edit-distance automata for one maximum distance and one way of
// counting transpositions.
//
// Distances count Unicode scalar values, not bytes: inserting, deleting or
// substituting one character is one edit, whatever its encoded length.
// With `transposition_cost_one`, swapping two adjacent characters is one
// edit too (the restricted distance in which no character is edited twice);
// without it a swap costs two substitutions.
//
// `build_dfa(text, prefix)` gives the automaton (dfa.h) that accepts a key
// when the key is well-formed UTF-8 within `max_distance` of `text`, or, in
// prefix mode, when some prefix of the key that ends on a character boundary
// is. Distance 0 in prefix mode thus accepts the keys starting with `text`.
// A key that is not well-formed UTF-8 is accepted only in prefix mode, and
// only through a prefix read before its first malformed byte.
//
// Errors: a `text` that is not UTF-8 gives its `quorvex::Utf8Error`.
//
// Cost: the automaton has a number of states proportional to the text's
// length, each a 1 KiB row: about 40 states per character at distance 2
// (some 850 for 20 characters), fewer at smaller distances. Building it
// takes time proportional to that size. The text's length is not bounded
// here: callers that take texts from users bound them.
//
// Thread safety: a builder is immutable; any number of threads may build
// automata from one builder at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "src/common/result.h"
#include "src/common/utf8.h"
#include "tessary/levenshtein/dfa.h"

namespace tessary::levenshtein {

class LevenshteinAutomatonBuilder {
 public:
  // Precondition: max_distance <= 2 (checked: larger values stop with an
  // invariant violation; callers refuse them as bad input first).
  LevenshteinAutomatonBuilder(std::uint8_t max_distance, bool transposition_cost_one);

  [[nodiscard]] quorvex::Result<Dfa, quorvex::Utf8Error> build_dfa(std::string_view text, bool prefix) const;

  [[nodiscard]] std::uint8_t max_distance() const { return max_distance_; }
  [[nodiscard]] bool transposition_cost_one() const { return transposition_cost_one_; }

 private:
  std::uint8_t max_distance_;
  bool transposition_cost_one_;
};

}  // namespace tessary::levenshtein
