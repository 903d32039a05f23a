// A literal transcription of the query grammar, rule by rule, for tests.
//
// Every rule is a pure function from a position to (new position, result) or
// nothing; choices try their alternatives in order from the same position,
// so the boolean-expression / single-leaf choice parses its first leaf twice
// and the time grows exponentially with the nesting. It has no nesting limit
// and is only run on short inputs, as the oracle for the factored parser. It
// shares the tree types, the grouping and `rewrite_ast` with the library, and
// nothing else: its character classes are written out here.
#pragma once

#include <optional>
#include <string_view>

#include "tessary/query-grammar/user_input_ast.h"

namespace tessary::query_grammar::testing {

// The tree, or nothing when the text is outside the language.
[[nodiscard]] std::optional<UserInputAst> reference_parse(std::string_view query);

}  // namespace tessary::query_grammar::testing
