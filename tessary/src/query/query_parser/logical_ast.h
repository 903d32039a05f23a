// The query parser's logical tree: the user's query with every field resolved
// and every literal turned into typed terms, not yet bound to a query type.
//
// `simplify` flattens nested clauses whose children all share the parent
// item's occur (never under `MustNot`, never inside a `Boost`); `trim_ast`
// drops clauses that hold no leaf; `convert_to_query` maps each node onto one
// engine query, re-trimming every sub-tree it converts.
//
// A regular-expression literal carries its compiled pattern, shared with the
// query it becomes. Trees own their children and are consumed by conversion.
// Their depth is bounded by the grammar's nesting limit, so the recursive
// walks are safe.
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

#include <absl/container/flat_hash_map.h>

#include "tessary/common/bounds.h"
#include "tessary/query-grammar/occur.h"
#include "tessary/regex/regex.h"
#include "tessary/src/query/query.h"
#include "tessary/src/schema/field.h"
#include "tessary/src/schema/term.h"

namespace tessary::query {

using query_grammar::Occur;

// The fuzzy setting of one field: its single terms match within `distance`
// edits (a swap of two adjacent characters costing one with
// `transpose_cost_one`), or by such a prefix with `prefix`.
struct Fuzzy {
  bool prefix = false;
  bool transpose_cost_one = false;
  std::uint8_t distance = 0;
};

using FuzzyMap = absl::flat_hash_map<Field, Fuzzy>;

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
  struct Regex {
    std::shared_ptr<const regex::Regex> pattern;  // never null
    Field field;
  };

  using Variant = std::variant<TermLiteral, Phrase, Range, Set, All, Regex>;

  // "Term(...)", "\"<term> <term>\"~1", "[lower TO upper]", "IN [...]", "*",
  // "Regex(field=<id>, \"<pattern>\")".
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
// `FuzzyTermQuery` for a term of a field in `fuzzy`, else a `TermQuery`
// reading frequencies, a `PhraseQuery` or `PhrasePrefixQuery`, a
// `RangeQuery`, a `TermSetQuery`, an `AllQuery` or a `RegexQuery`. Never
// fails: a fuzzy setting the term cannot take (a distance of 3 or more, a
// term that is no text) is refused when the query's weight is built.
[[nodiscard]] std::unique_ptr<Query> convert_to_query(const FuzzyMap& fuzzy, LogicalAst tree);
[[nodiscard]] std::unique_ptr<Query> convert_literal_to_query(const FuzzyMap& fuzzy, LogicalLiteral literal);

}  // namespace tessary::query
