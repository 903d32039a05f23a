// The normalisation that the grammar applies to every parsed tree.
//
// `rewrite_ast` leaves a `Boost` or a `Leaf` as it is (it never descends into
// a boosted tree). For a `Clause` it rewrites every child's tree first, then
// removes children equal to an earlier one (same occur, equal tree; the first
// stays), then flattens each remaining child with `rewrite_ast_clause`.
// Duplicates are removed before flattening, so two children that only become
// equal by flattening both stay. Children are matched by their FNV-1a hash
// (ast_hash.h) and then structural equality; the hash is computed only for
// children that a cheaper look at their shape cannot tell apart.
//
// Pure functions of their argument; safe from any thread.
#pragma once

#include "tessary/query-grammar/user_input_ast.h"

namespace tessary::query_grammar {

[[nodiscard]] UserInputAst rewrite_ast(UserInputAst ast);

// A child whose occur is absent and whose tree is a `Clause` of exactly one
// child is replaced by that inner child (its occur and its tree); so is a
// `Must` child whose one inner child is `MustNot`. Any other child stays.
void rewrite_ast_clause(ClauseChild& child);

}  // namespace tessary::query_grammar
