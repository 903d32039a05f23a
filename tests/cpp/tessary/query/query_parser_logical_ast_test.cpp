// The logical tree's clean-up passes and its conversion to queries, on trees
// built by hand (shapes the parser itself rarely or never produces).
#include "tessary/src/query/logical_ast.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::query {
namespace {

LogicalAst term(std::string_view text) {
  return LogicalAst::leaf(LogicalLiteral{LogicalLiteral::TermLiteral{Term::from_field_text(Field(0), text)}});
}

std::vector<LogicalClauseChild> children_of(std::vector<std::pair<Occur, LogicalAst>> pairs) {
  std::vector<LogicalClauseChild> out;
  for (auto& [occur, ast] : pairs) out.push_back(LogicalClauseChild{occur, std::move(ast)});
  return out;
}

LogicalAst clause(std::vector<std::pair<Occur, LogicalAst>> pairs) {
  return LogicalAst::clause(children_of(std::move(pairs)));
}

std::vector<std::pair<Occur, LogicalAst>> pairs() { return {}; }

template <class... Rest>
std::vector<std::pair<Occur, LogicalAst>> pairs(Occur occur, LogicalAst ast, Rest&&... rest) {
  auto out = pairs(std::forward<Rest>(rest)...);
  out.insert(out.begin(), {occur, std::move(ast)});
  return out;
}

const std::string kA = "Term(field=0, type=Str, \"a\")";
const std::string kB = "Term(field=0, type=Str, \"b\")";

TEST(QueryParserLogicalAstTest, TrimDropsClausesWithoutLeaves) {
  EXPECT_FALSE(trim_ast(LogicalAst::empty_clause()));
  EXPECT_FALSE(trim_ast(clause(pairs(Occur::Must, LogicalAst::empty_clause(), Occur::MustNot,
                                     clause(pairs(Occur::Should, LogicalAst::empty_clause()))))));
  const std::optional<LogicalAst> kept =
      trim_ast(clause(pairs(Occur::Should, LogicalAst::empty_clause(), Occur::Must, term("a"), Occur::MustNot,
                            clause(pairs(Occur::Should, LogicalAst::empty_clause())))));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->debug_string(), "(+" + kA + ")");
  // A boost is kept even over nothing; its conversion re-trims inside.
  const std::optional<LogicalAst> boosted = trim_ast(LogicalAst::boost(LogicalAst::empty_clause(), 2.0F));
  ASSERT_TRUE(boosted);
  EXPECT_EQ(boosted->debug_string(), "(())^2");
}

TEST(QueryParserLogicalAstTest, SimplifyFlattensOnlyEqualNonExcludingOccurs) {
  struct Case {
    LogicalAst tree;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({clause(pairs(Occur::Should, term("a"), Occur::Should, clause(pairs(Occur::Should, term("b"))))),
                   "(" + kA + " " + kB + ")"});
  cases.push_back({clause(pairs(Occur::MustNot, clause(pairs(Occur::MustNot, term("a"))))), "(-(-" + kA + "))"});
  cases.push_back({clause(pairs(Occur::Must, clause(pairs(Occur::Must, term("a"), Occur::Should, term("b"))))),
                   "(+(+" + kA + " " + kB + "))"});
  // A single-child clause is not unwrapped.
  cases.push_back({clause(pairs(Occur::Must, term("a"))), "(+" + kA + ")"});
  // Empty Should and Must children vanish; an empty MustNot child stays.
  cases.push_back({clause(pairs(Occur::Should, LogicalAst::empty_clause(), Occur::Must, LogicalAst::empty_clause(),
                                Occur::MustNot, LogicalAst::empty_clause())),
                   "(-())"});
  // Nothing inside a boost is touched.
  cases.push_back({LogicalAst::boost(clause(pairs(Occur::Should, clause(pairs(Occur::Should, term("a"))))), 2.0F),
                   "(((" + kA + ")))^2"});
  for (Case& c : cases) EXPECT_EQ(LogicalAst::simplify(std::move(c.tree)).debug_string(), c.expected);
}

TEST(QueryParserLogicalAstTest, ConversionTable) {
  const Term a = Term::from_field_text(Field(0), "a");
  const Term b = Term::from_field_text(Field(0), "b");
  struct Case {
    LogicalAst tree;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({LogicalAst::empty_clause(), "EmptyQuery"});
  cases.push_back({clause(pairs(Occur::Must, LogicalAst::empty_clause())), "EmptyQuery"});
  cases.push_back({LogicalAst::boost(LogicalAst::empty_clause(), 2.0F), "Boost(query=EmptyQuery, boost=2)"});
  cases.push_back({term("a"), "TermQuery(" + kA + ")"});
  cases.push_back({LogicalAst::leaf(LogicalLiteral{LogicalLiteral::All{}}), "AllQuery"});
  cases.push_back({clause(pairs(Occur::Should, term("a"), Occur::Should, term("b"))),
                   "BooleanQuery { subqueries: [(Should, TermQuery(" + kA + ")), (Should, TermQuery(" + kB +
                       "))], minimum_number_should_match: 1 }"});
  cases.push_back({clause(pairs(Occur::Should, term("a"), Occur::MustNot, term("b"))),
                   "BooleanQuery { subqueries: [(Should, TermQuery(" + kA + ")), (MustNot, TermQuery(" + kB +
                       "))], minimum_number_should_match: 0 }"});
  // The prefix flag wins over the slop.
  cases.push_back({LogicalAst::leaf(LogicalLiteral{LogicalLiteral::Phrase{{{0, a}, {1, b}}, 3, true}}),
                   "PhrasePrefixQuery { field: Field(0), phrase_terms: [(0, " + kA + ")], prefix: (1, " + kB +
                       "), max_expansions: 50 }"});
  cases.push_back({LogicalAst::leaf(LogicalLiteral{LogicalLiteral::Phrase{{{0, a}, {2, b}}, 3, false}}),
                   "PhraseQuery { field: Field(0), phrase_terms: [(0, " + kA + "), (2, " + kB + ")], slop: 3 }"});
  cases.push_back({LogicalAst::leaf(LogicalLiteral{LogicalLiteral::Range{Bound<Term>::excluded(a), Bound<Term>()}}),
                   "RangeQuery { bounds: BoundsRange { lower_bound: Excluded(" + kA + "), upper_bound: Unbounded } }"});
  cases.push_back({LogicalAst::leaf(LogicalLiteral{LogicalLiteral::Set{{b, a}}}),
                   "TermSetQuery { terms_map: {Field(0): [" + kA + ", " + kB + "]} }"});
  for (Case& c : cases) EXPECT_EQ(convert_to_query(std::move(c.tree))->debug_string(), c.expected);
}

}  // namespace
}  // namespace tessary::query
