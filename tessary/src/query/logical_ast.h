// The query parser's logical tree: the user's query with every field resolved
// and every literal turned into typed terms, not yet bound to a query type.
//
// `simplify` flattens nested clauses whose children all share the parent
// item's occur (never under `MustNot`, never inside a `Boost`); `trim_ast`
// drops clauses that hold no leaf; `convert_to_query` maps each node onto one
// engine query, re-trimming every sub-tree it converts.
//
// Trees own their children and are consumed by conversion. Their depth is
// bounded by the grammar's nesting limit, so the recursive walks are safe.
// Plain values; safe from any thread. `debug_string` exists for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessary/common/bounds.h"
#include "tessary/query-grammar/occur.h"
#include "tessary/src/query/query.h"
#include "tessary/src/schema/term.h"

namespace tessary::query {

using query_grammar::Occur;

struct LogicalLiteral {
  struct TermLiteral {
    Term term;
  };
  struct Phrase {
    std::vector<std::pair<std::size_t, Term>> terms;  // (position offset, term)
    std::uint32_t slop = 0;
    bool prefix = false;
  };
  struct Range {
    Bound<Term> lower;
    Bound<Term> upper;
  };
  struct Set {
    std::vector<Term> elements;
  };
  struct All {};

  using Variant = std::variant<TermLiteral, Phrase, Range, Set, All>;

  // "Term(...)", "\"<term> <term>\"~1", "[lower TO upper]", "IN [...]", "*".
  [[nodiscard]] std::string debug_string() const;

  Variant value;
};

struct LogicalAst;

struct LogicalClauseChild;

struct LogicalAst {
  struct Clause {
    std::vector<LogicalClauseChild> children;
  };
  struct Leaf {
    std::unique_ptr<LogicalLiteral> literal;  // never null
  };
  struct Boost {
    std::unique_ptr<LogicalAst> ast;  // never null
    float factor = 1.0F;
  };
  using Variant = std::variant<Clause, Leaf, Boost>;

  [[nodiscard]] static LogicalAst clause(std::vector<LogicalClauseChild> children);
  [[nodiscard]] static LogicalAst empty_clause() { return clause({}); }
  [[nodiscard]] static LogicalAst leaf(LogicalLiteral literal);
  [[nodiscard]] static LogicalAst boost(LogicalAst ast, float factor);

  [[nodiscard]] const Clause* as_clause() const noexcept { return std::get_if<Clause>(&value); }
  [[nodiscard]] Clause* as_clause() noexcept { return std::get_if<Clause>(&value); }

  // Flattens clauses as described above; leaves and boosts are returned as
  // they are.
  [[nodiscard]] static LogicalAst simplify(LogicalAst tree);

  // "(+<child> -<child> <child>)", "<literal>", "(<tree>)^2": occurs as
  // "+" (Must), "-" (MustNot) and nothing (Should).
  [[nodiscard]] std::string debug_string() const;

  Variant value;
};

struct LogicalClauseChild {
  Occur occur = Occur::Should;
  LogicalAst ast;
};

// The tree without the clauses that contain no leaf; none when nothing is
// left.
[[nodiscard]] std::optional<LogicalAst> trim_ast(LogicalAst tree);

// The engine query of `tree`: `EmptyQuery` for a tree that trims to nothing,
// `BooleanQuery` for a clause, `BoostQuery` for a boost, and per literal a
// `TermQuery` reading frequencies, a `PhraseQuery` or `PhrasePrefixQuery`, a
// `RangeQuery`, a `TermSetQuery` or an `AllQuery`. Never fails.
[[nodiscard]] std::unique_ptr<Query> convert_to_query(LogicalAst tree);
[[nodiscard]] std::unique_ptr<Query> convert_literal_to_query(LogicalLiteral literal);

}  // namespace tessary::query
