// The logical tree's clean-up passes and its conversion to queries, on trees
// built by hand (shapes the parser itself rarely or never produces).
#include "tessary/src/query/query_parser/logical_ast.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/src/query/regex_query.h"

namespace tessary::query {
namespace {

// The term is always in field 0; a test that needs another field builds its leaf by hand.
LogicalAst term(std::string_view text) {
  return LogicalAst::leaf(LogicalLiteral{LogicalLiteral::TermLiteral{Term::from_field_text(Field(0), text)}});
}

// Takes the list by value so that each tree can be moved out of it; the children keep the order of
// the pairs.
std::vector<LogicalClauseChild> children_of(std::vector<std::pair<Occur, LogicalAst>> pairs) {
  std::vector<LogicalClauseChild> out;
  for (auto& [occur, ast] : pairs) out.push_back(LogicalClauseChild{occur, std::move(ast)});
  return out;
}

LogicalAst clause(std::vector<std::pair<Occur, LogicalAst>> pairs) {
  return LogicalAst::clause(children_of(std::move(pairs)));
}

// Ends the recursion of the template below. It has to be declared first: a call without arguments
// has no argument types to find it by, so the template sees only what precedes it.
std::vector<std::pair<Occur, LogicalAst>> pairs() { return {}; }

// Reads a flat argument list that alternates occur and tree. Each call takes two arguments, lets
// the recursion build the rest and puts its own pair in front, so pairs(Must, x, MustNot, y) first
// yields [(MustNot, y)] and then [(Must, x), (MustNot, y)]. An odd number of arguments does not
// compile.
template <class... Rest>
std::vector<std::pair<Occur, LogicalAst>> pairs(Occur occur, LogicalAst ast, Rest&&... rest) {
  auto out = pairs(std::forward<Rest>(rest)...);
  out.insert(out.begin(), {occur, std::move(ast)});
  return out;
}

// The debug form of term("a"), from which the expected strings are put together; it must match the
// field and type that term() uses.
const std::string kA = "Term(field=0, type=Str, \"a\")";
const std::string kB = "Term(field=0, type=Str, \"b\")";

TEST(QueryParserLogicalAstTest, TrimDropsClausesWithoutLeaves) {
  EXPECT_FALSE(trim_ast(LogicalAst::empty_clause()));
  // Emptiness has to travel upwards: the inner clause loses its only child, then the outer one has
  // nothing left, whatever the occurs are.
  EXPECT_FALSE(trim_ast(clause(pairs(Occur::Must, LogicalAst::empty_clause(), Occur::MustNot,
                                     clause(pairs(Occur::Should, LogicalAst::empty_clause()))))));
  // Only the middle child holds a leaf. It keeps its Must, and the MustNot child goes too, unlike
  // in simplify, which leaves an empty MustNot child in place.
  const std::optional<LogicalAst> kept =
      trim_ast(clause(pairs(Occur::Should, LogicalAst::empty_clause(), Occur::Must, term("a"), Occur::MustNot,
                            clause(pairs(Occur::Should, LogicalAst::empty_clause())))));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->debug_string(), "(+" + kA + ")");
  // A boost is kept even over nothing; its conversion re-trims inside.
  const std::optional<LogicalAst> boosted = trim_ast(LogicalAst::boost(LogicalAst::empty_clause(), 2.0F));
  ASSERT_TRUE(boosted);
  // The inner parentheses are the empty clause, the outer ones belong to the boost.
  EXPECT_EQ(boosted->debug_string(), "(())^2");
}

TEST(QueryParserLogicalAstTest, SimplifyFlattensOnlyEqualNonExcludingOccurs) {
  struct Case {
    LogicalAst tree;
    std::string expected;
  };
  std::vector<Case> cases;
  // The inner clause's child moves up into its parent: (a (b)) becomes (a b).
  cases.push_back({clause(pairs(Occur::Should, term("a"), Occur::Should, clause(pairs(Occur::Should, term("b"))))),
                   "(" + kA + " " + kB + ")"});
  // Equal occurs are not enough here: lifting the inner child would turn a double exclusion into a
  // single one.
  cases.push_back({clause(pairs(Occur::MustNot, clause(pairs(Occur::MustNot, term("a"))))), "(-(-" + kA + "))"});
  // One child with a different occur, here b, keeps the whole inner clause; a is not lifted out
  // alone.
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
  // Simplifying consumes the tree, so the loop needs mutable cases and each can be used only once.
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
  // The empty child is trimmed first, which leaves the outer clause without children, so no
  // BooleanQuery is built around nothing.
  cases.push_back({clause(pairs(Occur::Must, LogicalAst::empty_clause())), "EmptyQuery"});
  cases.push_back({LogicalAst::boost(LogicalAst::empty_clause(), 2.0F), "Boost(query=EmptyQuery, boost=2)"});
  cases.push_back({term("a"), "TermQuery(" + kA + ")"});
  cases.push_back({LogicalAst::leaf(LogicalLiteral{LogicalLiteral::All{}}), "AllQuery"});
  // With Should children alone, at least one has to match, hence the minimum of 1.
  cases.push_back({clause(pairs(Occur::Should, term("a"), Occur::Should, term("b"))),
                   "BooleanQuery { subqueries: [(Should, TermQuery(" + kA + ")), (Should, TermQuery(" + kB +
                       "))], minimum_number_should_match: 1 }"});
  // The MustNot child brings the minimum down to 0, although a Should child is present.
  cases.push_back({clause(pairs(Occur::Should, term("a"), Occur::MustNot, term("b"))),
                   "BooleanQuery { subqueries: [(Should, TermQuery(" + kA + ")), (MustNot, TermQuery(" + kB +
                       "))], minimum_number_should_match: 0 }"});
  // The prefix flag wins over the slop.
  cases.push_back({LogicalAst::leaf(LogicalLiteral{LogicalLiteral::Phrase{{{0, a}, {1, b}}, 3, true}}),
                   "PhrasePrefixQuery { field: Field(0), phrase_terms: [(0, " + kA + ")], prefix: (1, " + kB +
                       "), max_expansions: 50 }"});
  // Without the prefix flag the slop of 3 reaches the query, and the gap between positions 0 and 2
  // is kept, not renumbered.
  cases.push_back({LogicalAst::leaf(LogicalLiteral{LogicalLiteral::Phrase{{{0, a}, {2, b}}, 3, false}}),
                   "PhraseQuery { field: Field(0), phrase_terms: [(0, " + kA + "), (2, " + kB + ")], slop: 3 }"});
  // A default-constructed bound is the unbounded one.
  cases.push_back({LogicalAst::leaf(LogicalLiteral{LogicalLiteral::Range{Bound<Term>::excluded(a), Bound<Term>()}}),
                   "RangeQuery { bounds: BoundsRange { lower_bound: Excluded(" + kA + "), upper_bound: Unbounded } }"});
  // The terms go in as b, a and come out grouped by field and sorted, so the expected text does
  // not follow the input order.
  cases.push_back({LogicalAst::leaf(LogicalLiteral{LogicalLiteral::Set{{b, a}}}),
                   "TermSetQuery { terms_map: {Field(0): [" + kA + ", " + kB + "]} }"});
  // The empty fuzzy map keeps every term leaf a plain TermQuery.
  for (Case& c : cases) EXPECT_EQ(convert_to_query(FuzzyMap{}, std::move(c.tree))->debug_string(), c.expected);
}

// The fuzzy map reaches every term leaf, inside clauses and boosts; other
// fields' terms stay term queries.
TEST(QueryParserLogicalAstTest, TermsOfFuzzyFieldsBecomeFuzzyQueries) {
  // Only field 0 has an entry, so the field 1 terms below show what happens when the lookup finds
  // nothing.
  const FuzzyMap fuzzy = {{Field(0), Fuzzy{.prefix = true, .transpose_cost_one = false, .distance = 2}}};
  const std::string fuzzy_a =
      "FuzzyTermQuery { term: " + kA + ", distance: 2, transposition_cost_one: false, prefix: true }";
  const std::string other_a = "TermQuery(Term(field=1, type=Str, \"a\"))";
  // Covers a term directly in the clause, one of another field under a boost, and a fuzzy one
  // under a boost that is itself excluded.
  LogicalAst tree = clause(pairs(
      Occur::Must, term("a"), Occur::Should,
      LogicalAst::boost(
          LogicalAst::leaf(LogicalLiteral{LogicalLiteral::TermLiteral{Term::from_field_text(Field(1), "a")}}), 2.0F),
      Occur::MustNot, LogicalAst::boost(term("a"), 3.0F)));
  // The boosts stay outside the queries they wrap; only the inner term query is replaced.
  EXPECT_EQ(convert_to_query(fuzzy, std::move(tree))->debug_string(),
            "BooleanQuery { subqueries: [(Must, " + fuzzy_a + "), (Should, Boost(query=" + other_a +
                ", boost=2)), (MustNot, Boost(query=" + fuzzy_a + ", boost=3))], minimum_number_should_match: 0 }");
  // Converting a lone literal must follow the same per-field rule as converting a whole tree.
  EXPECT_EQ(convert_literal_to_query(fuzzy, LogicalLiteral{LogicalLiteral::TermLiteral{Term::from_field_text(
                                                Field(1), "a")}})
                ->debug_string(),
            other_a);
}

// A regex literal hands its compiled pattern to the query without a copy.
TEST(QueryParserLogicalAstTest, RegexLiteralsShareTheirPatternWithTheQuery) {
  auto compiled = regex::Regex::new_regex("a.c");
  ASSERT_TRUE(compiled.has_value());
  // The compiled regex moves into shared ownership here, so the count below starts from this one
  // pointer.
  auto pattern = std::make_shared<const regex::Regex>(std::move(*compiled));
  const LogicalLiteral literal{LogicalLiteral::Regex{pattern, Field(3)}};
  EXPECT_EQ(literal.debug_string(), "Regex(field=3, \"a.c\")");
  // Fuzzy settings concern terms only.
  const FuzzyMap fuzzy = {{Field(3), Fuzzy{.prefix = false, .transpose_cost_one = true, .distance = 1}}};
  // The leaf gets a copy of the literal, since the named one is const and still needed. That
  // temporary tree is gone when the statement ends, so its reference does not show up in the final
  // count.
  const std::unique_ptr<Query> query = convert_to_query(fuzzy, LogicalAst::leaf(literal));
  const auto* regex_query = dynamic_cast<const RegexQuery*>(query.get());
  // The cast gives null for any other query type; stopping here keeps the lines below from
  // dereferencing it.
  ASSERT_NE(regex_query, nullptr);
  // Compares pointers, not pattern text: an equal regex compiled again would fail.
  EXPECT_EQ(regex_query->regex(), pattern);
  EXPECT_EQ(regex_query->field(), Field(3));
  EXPECT_EQ(pattern.use_count(), 3);  // here, in the literal, in the query
}

}  // namespace
}  // namespace tessary::query
