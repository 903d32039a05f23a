// Two printers for syntax trees, for tests only.
//
// `compact` writes a tree in the short notation of the table tests:
//   literal      [field:]<text> | 'text' | "text", then ~slop and * (prefix)
//   all          ALL
//   exists       field:EXISTS
//   range        [field:]RANGE(lower,upper), bounds incl:v excl:v unb
//   set          [field:]SET(a|b|c)
//   regex        [field:]REGEX(pattern)
//   clause       [(occ, tree), ...], occ one of none Should Must MustNot
//   boost        BOOST(tree,factor)
//
// `canonical_query` writes query text that parses back to the tree, for the
// trees that the round-trip generator builds (see grammar_property_test.cpp).
#pragma once

#include <ostream>
#include <string>

#include "tessary/query-grammar/user_input_ast.h"

namespace tessary::query_grammar::testing {

[[nodiscard]] std::string compact(const UserInputAst& ast);
[[nodiscard]] std::string canonical_query(const UserInputAst& ast);

}  // namespace tessary::query_grammar::testing

namespace tessary::query_grammar {
// GoogleTest prints trees in the compact notation.
inline void PrintTo(const UserInputAst& ast, std::ostream* os) { *os << testing::compact(ast); }
}  // namespace tessary::query_grammar
