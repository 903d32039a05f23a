/*
 * Builds, prints, reduces and converts the logical tree. `simplify` and `trim_ast` take a tree by
 * value and hand back a reduced one, reusing its nodes where they can. Conversion trims first and
 * then visits the root, calling itself for the children of clauses and boosts, so a caller need
 * not trim beforehand; it does not simplify, which stays a separate step. Leaves end in
 * `convert_literal_to_query`, where the fuzzy map affects single terms only.
 */
#include "tessary/src/query/query_parser/logical_ast.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "src/common/debug_format.h"
#include "src/common/invariant.h"
#include "tessary/src/error/overloaded.h"
#include "tessary/src/query/all_query.h"
#include "tessary/src/query/boolean_query.h"
#include "tessary/src/query/boost_query.h"
#include "tessary/src/query/empty_query.h"
#include "tessary/src/query/fuzzy_term_query.h"
#include "tessary/src/query/phrase_prefix_query.h"
#include "tessary/src/query/phrase_query.h"
#include "tessary/src/query/range_query.h"
#include "tessary/src/query/regex_query.h"
#include "tessary/src/query/term_query.h"
#include "tessary/src/query/term_set_query.h"
#include "tessary/src/schema/index_record_option.h"

namespace tessary::query {

namespace {

// Square brackets mark an included bound and braces any other, so a range with its lower end
// included and its upper end excluded prints as "[a TO b}".
std::string bound_debug(const Bound<Term>& bound, bool lower) {
  const char* open = bound.is_included() ? "[" : "{";
  const char* close = bound.is_included() ? "]" : "}";
  const std::string value = bound.is_unbounded() ? std::string("*") : bound.value()->debug_string();
  return lower ? fmt::format("{}{}", open, value) : fmt::format("{}{}", value, close);
}

}  // namespace

std::string LogicalLiteral::debug_string() const {
  return std::visit(
      Overloaded{
          [](const TermLiteral& t) { return t.term.debug_string(); },
          [](const Phrase& p) {
            std::string out = "\"";
            for (std::size_t i = 0; i < p.terms.size(); ++i) {
              if (i != 0) out += ' ';
              out += p.terms[i].second.debug_string();
            }
            out += '"';
            // The slop goes before the prefix star, so a prefix phrase with slop 2 ends in "~2*";
            // a slop of 0 is not printed.
            if (p.slop != 0) out += fmt::format("~{}", p.slop);
            if (p.prefix) out += '*';
            return out;
          },
          [](const Range& r) { return bound_debug(r.lower, true) + " TO " + bound_debug(r.upper, false); },
          [](const Set& s) {
            std::string out = "IN [";
            for (std::size_t i = 0; i < s.elements.size(); ++i) {
              if (i != 0) out += ' ';
              out += s.elements[i].debug_string();
            }
            return out + "]";
          },
          [](const All&) { return std::string("*"); },
          [](const Regex& r) {
            return fmt::format("Regex(field={}, {})", r.field.field_id(), quorvex::debug_str(r.pattern->original()));
          },
      },
      value);
}

LogicalAst LogicalAst::clause(std::vector<LogicalClauseChild> children) {
  return LogicalAst{Variant(std::in_place_type<Clause>, Clause{std::move(children)})};
}

LogicalAst LogicalAst::leaf(LogicalLiteral literal) {
  return LogicalAst{Variant(std::in_place_type<Leaf>, Leaf{std::make_unique<LogicalLiteral>(std::move(literal))})};
}

LogicalAst LogicalAst::boost(LogicalAst ast, float factor) {
  // The sub-tree sits behind a pointer because a `LogicalAst` cannot contain another one by value.
  return LogicalAst{Variant(std::in_place_type<Boost>, Boost{std::make_unique<LogicalAst>(std::move(ast)), factor})};
}

// Works from the bottom up: a child is simplified before its parent decides whether to splice it
// in, so one call collapses several levels. For example, "(+(+a +b) c)" becomes "(+a +b c)", while
// "((a +b) c)" stays as it is, since lifting `b` would make it required in the outer clause.
LogicalAst LogicalAst::simplify(LogicalAst tree) {
  Clause* clause = tree.as_clause();
  if (clause == nullptr) return tree;
  // A clause of leaves and boosts alone (the words of a plain query) is
  // already simple: it is kept, not rebuilt.
  const bool has_inner_clause = std::any_of(clause->children.begin(), clause->children.end(),
                                            [](const LogicalClauseChild& child) { return child.ast.as_clause(); });
  // Boosts do not count as inner clauses and are not searched, so a clause inside a boost keeps
  // its shape.
  if (!has_inner_clause) return tree;
  std::vector<LogicalClauseChild> children;
  children.reserve(clause->children.size());
  for (LogicalClauseChild& child : clause->children) {
    LogicalAst simplified = simplify(std::move(child.ast));
    Clause* inner = simplified.as_clause();
    // Lifting the children of a `MustNot` clause would lose one negation: "-(-a)" would turn into
    // "-a".
    bool flatten = child.occur != Occur::MustNot && inner != nullptr;
    if (flatten) {
      // An inner clause without children passes this loop unchallenged, so it is flattened into
      // nothing and disappears. Under `MustNot` it stays as a child.
      for (const LogicalClauseChild& grandchild : inner->children) {
        if (grandchild.occur != child.occur) {
          flatten = false;
          break;
        }
      }
    }
    if (flatten) {
      for (LogicalClauseChild& grandchild : inner->children) children.push_back(std::move(grandchild));
    } else {
      children.push_back(LogicalClauseChild{child.occur, std::move(simplified)});
    }
  }
  // The qualified name is needed because the local pointer `clause` hides the factory function.
  return LogicalAst::clause(std::move(children));
}

std::string LogicalAst::debug_string() const {
  return std::visit(
      Overloaded{
          [](const Clause& c) {
            std::string out = "(";
            for (std::size_t i = 0; i < c.children.size(); ++i) {
              if (i != 0) out += ' ';
              if (c.children[i].occur == Occur::Must) out += '+';
              if (c.children[i].occur == Occur::MustNot) out += '-';
              out += c.children[i].ast.debug_string();
            }
            return out + ")";
          },
          [](const Leaf& l) { return l.literal->debug_string(); },
          [](const Boost& b) { return fmt::format("({})^{}", b.ast->debug_string(), quorvex::format_f32(b.factor)); },
      },
      value);
}

// Leaves and boosts come back untouched, even a boost around an empty clause; that clause is found
// when conversion trims the boost's own sub-tree. A clause that loses all its children returns
// none, so its parent drops it in turn.
std::optional<LogicalAst> trim_ast(LogicalAst tree) {
  LogicalAst::Clause* clause = tree.as_clause();
  if (clause == nullptr) return tree;
  // Trimmed in place: the kept children move to the front of the clause's
  // own vector, in their order.
  std::vector<LogicalClauseChild>& children = clause->children;
  // `kept` never passes the index of the child being read, so a write cannot overwrite an unread
  // child. For "(a () b)", `a` stays in slot 0, the empty clause is skipped, `b` moves to slot 1
  // and the third slot is erased.
  std::size_t kept = 0;
  for (LogicalClauseChild& child : children) {
    std::optional<LogicalAst> trimmed = trim_ast(std::move(child.ast));
    if (!trimmed) continue;
    children[kept].occur = child.occur;
    children[kept].ast = std::move(*trimmed);
    ++kept;
  }
  if (kept == 0) return std::nullopt;
  children.erase(children.begin() + static_cast<std::ptrdiff_t>(kept), children.end());
  // `clause` points into `tree`, so the edits made through it are what is returned.
  return tree;
}

// The visitor takes the nodes by mutable reference so that it can move terms and sub-trees out of
// the trimmed tree, which is spent afterwards.
std::unique_ptr<Query> convert_to_query(const FuzzyMap& fuzzy, LogicalAst tree) {
  std::optional<LogicalAst> trimmed = trim_ast(std::move(tree));
  if (!trimmed) return std::make_unique<EmptyQuery>();
  return std::visit(Overloaded{
                        [&](LogicalAst::Clause& c) -> std::unique_ptr<Query> {
                          // Holds because `trim_ast` returns none, handled above, rather than a
                          // clause with no children.
                          quorvex::check_invariant(!c.children.empty(), "Should not be empty after trimming");
                          std::vector<BooleanQuery::Clause> clauses;
                          clauses.reserve(c.children.size());
                          for (LogicalClauseChild& child : c.children) {
                            clauses.emplace_back(child.occur, convert_to_query(fuzzy, std::move(child.ast)));
                          }
                          return std::make_unique<BooleanQuery>(std::move(clauses));
                        },
                        [&](LogicalAst::Leaf& l) -> std::unique_ptr<Query> {
                          return convert_literal_to_query(fuzzy, std::move(*l.literal));
                        },
                        [&](LogicalAst::Boost& b) -> std::unique_ptr<Query> {
                          // A boosted sub-tree that trims to nothing becomes a `BoostQuery` around
                          // an `EmptyQuery`; the boost itself is not dropped.
                          return std::make_unique<BoostQuery>(convert_to_query(fuzzy, std::move(*b.ast)), b.factor);
                        },
                    },
                    trimmed->value);
}

// Takes the literal by value and moves its contents into the new query, so terms and patterns are
// not copied.
std::unique_ptr<Query> convert_literal_to_query(const FuzzyMap& fuzzy, LogicalLiteral literal) {
  return std::visit(
      Overloaded{
          [&](LogicalLiteral::TermLiteral& t) -> std::unique_ptr<Query> {
            // The field is looked up before the term is moved away. `f` refers to the map's entry,
            // not to the term, so it stays valid through the move.
            if (const auto it = fuzzy.find(t.term.field()); it != fuzzy.end()) {
              const Fuzzy& f = it->second;
              return std::make_unique<FuzzyTermQuery>(std::move(t.term), f.distance, f.transpose_cost_one, f.prefix);
            }
            return std::make_unique<TermQuery>(std::move(t.term), IndexRecordOption::WithFreqs);
          },
          [](LogicalLiteral::Phrase& p) -> std::unique_ptr<Query> {
            if (p.prefix) {
              return std::make_unique<PhrasePrefixQuery>(PhrasePrefixQuery::new_with_offset(std::move(p.terms)));
            }
            return std::make_unique<PhraseQuery>(PhraseQuery::new_with_offset_and_slop(std::move(p.terms), p.slop));
          },
          [](LogicalLiteral::Range& r) -> std::unique_ptr<Query> {
            return std::make_unique<RangeQuery>(std::move(r.lower), std::move(r.upper));
          },
          [](LogicalLiteral::Set& s) -> std::unique_ptr<Query> {
            return std::make_unique<TermSetQuery>(std::move(s.elements));
          },
          [](LogicalLiteral::All&) -> std::unique_ptr<Query> { return std::make_unique<AllQuery>(); },
          [](LogicalLiteral::Regex& r) -> std::unique_ptr<Query> {
            return std::make_unique<RegexQuery>(std::move(r.pattern), r.field);
          },
      },
      literal.value);
}

}  // namespace tessary::query
