/*
 * Checks the query tree types, rewrite_ast and the clause child hash. Trees are built by hand with
 * word, clause and boost rather than parsed, so a failure points at the tree code. Most checks
 * compare the text from compact, where brackets hold a clause, each child is a pair of occur and
 * tree, and "none" is an absent occur. Equality, rewriting and hashing belong together here: trees
 * that compare equal must hash alike, and rewriting drops equal children.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ast_printer.h"
#include "src/common/invariant.h"
#include "tessary/query-grammar/ast_hash.h"
#include "tessary/query-grammar/grammar.h"
#include "tessary/query-grammar/rewrite.h"
#include "tessary/query-grammar/user_input_ast.h"

namespace tessary::query_grammar {
namespace {

using testing::compact;

// The returned leaf converts to a UserInputAst. Delimiter, slop and prefix are at their plain
// values, so two words differ only in text and field.
UserInputAst word(std::string text, std::optional<std::string> field = std::nullopt) {
  return UserInputLeaf(UserInputLiteral{std::move(field), std::move(text), Delimiter::None, 0, false});
}

UserInputAst clause(std::vector<ClauseChild> children) { return UserInputAst(UserInputAst::Clause{std::move(children)}); }

// Wraps the tree whatever the factor is, including 1.0, zero and NaN, which the comparison tests
// below rely on.
UserInputAst boost(UserInputAst tree, double factor) { return UserInputAst(UserInputAst::Boost(std::move(tree), factor)); }

// Pins the numbers as well as the names, so reordering the enumerators fails here.
TEST(Occur, ValuesAndDebugNames) {
  EXPECT_EQ(static_cast<int>(Occur::Should), 0);
  EXPECT_EQ(static_cast<int>(Occur::Must), 1);
  EXPECT_EQ(static_cast<int>(Occur::MustNot), 2);
  EXPECT_EQ(occur_debug_name(Occur::Should), "Should");
  EXPECT_EQ(occur_debug_name(Occur::Must), "Must");
  EXPECT_EQ(occur_debug_name(Occur::MustNot), "MustNot");
  EXPECT_EQ(static_cast<int>(Delimiter::SingleQuotes), 0);
  EXPECT_EQ(static_cast<int>(Delimiter::DoubleQuotes), 1);
  EXPECT_EQ(static_cast<int>(Delimiter::None), 2);
}

TEST(UserInputAst, CopiesAreDeepAndEqualityIsStructural) {
  const UserInputAst original = clause({{Occur::Must, boost(word("a"), 2.0)}, {std::nullopt, word("b", "title")}});
  UserInputAst copy = original;
  EXPECT_EQ(copy, original);
  // If the copy shared its boosted child with the original, this call would change both, and the
  // original's text below would show body:<a>.
  copy.set_default_field("body");
  EXPECT_NE(copy, original);
  EXPECT_EQ(compact(original), "[(Must, BOOST(<a>,2)), (none, title:<b>)]");
  EXPECT_EQ(compact(copy), "[(Must, BOOST(body:<a>,2)), (none, title:<b>)]");

  // Order, occur, variant and every literal field count.
  EXPECT_NE(clause({{std::nullopt, word("a")}, {std::nullopt, word("b")}}),
            clause({{std::nullopt, word("b")}, {std::nullopt, word("a")}}));
  EXPECT_NE(UserInputAst::unary(word("a"), Occur::Must), UserInputAst::unary(word("a"), Occur::Should));
  // A one-child clause is not equal to the child itself, even with the occur Should.
  EXPECT_NE(word("a"), UserInputAst::unary(word("a"), Occur::Should));
  UserInputLiteral l{std::nullopt, "a", Delimiter::None, 0, false};
  UserInputLiteral sloppy = l;
  sloppy.slop = 1;
  UserInputLiteral prefixed = l;
  prefixed.prefix = true;
  UserInputLiteral quoted = l;
  quoted.delimiter = Delimiter::DoubleQuotes;
  // Each variant differs from l in exactly one member, so an equality that forgets that member
  // fails on its own entry.
  for (const UserInputLiteral& other : {sloppy, prefixed, quoted}) {
    EXPECT_NE(UserInputAst(UserInputLeaf(l)), UserInputAst(UserInputLeaf(other)));
  }
  // Same text, different kind: the kind of a bound has to be compared too.
  EXPECT_NE(UserInputBound::inclusive("a"), UserInputBound::exclusive("a"));
  EXPECT_EQ(UserInputBound::unbounded(), UserInputBound::unbounded());
}

TEST(UserInputAst, BoostFactorsCompareWithNanEqualAndSignedZerosEqual) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Plain floating-point comparison says NaN differs from itself, so this holds only if equality
  // treats NaN as a special case. Negating it gives a NaN with the other sign.
  EXPECT_EQ(boost(word("a"), nan), boost(word("a"), -nan));
  EXPECT_EQ(boost(word("a"), -0.0), boost(word("a"), 0.0));
  EXPECT_NE(boost(word("a"), nan), boost(word("a"), 1.0));
  EXPECT_NE(boost(word("a"), 2.0), boost(word("a"), 2.5));
  // The factor is the same and only the child differs, so comparing factors alone is not enough.
  EXPECT_NE(boost(word("a"), 2.0), boost(word("b"), 2.0));
  // Equal trees hash alike.
  EXPECT_EQ(hash_clause_child({std::nullopt, boost(word("a"), nan)}),
            hash_clause_child({std::nullopt, boost(word("a"), -nan)}));
  // The two zeros compare equal but have different sign bits, so hashing their raw bytes would
  // break the rule.
  EXPECT_EQ(hash_clause_child({std::nullopt, boost(word("a"), -0.0)}),
            hash_clause_child({std::nullopt, boost(word("a"), 0.0)}));
}

// Both are clauses: the empty query has no children and unary has exactly one, which carries the
// occur.
TEST(UserInputAst, EmptyQueryAndUnary) {
  EXPECT_EQ(compact(UserInputAst::empty_query()), "[]");
  EXPECT_EQ(compact(UserInputAst::unary(word("a"), Occur::MustNot)), "[(MustNot, <a>)]");
}

TEST(UserInputLeaf, SetFieldAndSetDefaultField) {
  using L = UserInputLeaf;
  // Passed to set_field to clear a field, as opposed to giving it a name.
  const std::optional<std::string> none;
  struct Case {
    UserInputLeaf leaf;
    std::string after_set_field;          // set_field("f")
    std::string after_set_field_absent;   // set_field(none)
    // The default fills in only a missing field: the literal in "g" keeps it, and the one without
    // a field takes "f". ALL gains a field by turning into EXISTS, while set_field leaves it as
    // ALL.
    std::string after_default;            // set_default_field("f")
  };
  const std::vector<Case> cases = {
      {L(UserInputLiteral{std::nullopt, "a"}), "f:<a>", "<a>", "f:<a>"},
      {L(UserInputLiteral{"g", "a"}), "f:<a>", "<a>", "g:<a>"},
      {L(L::All{}), "ALL", "ALL", "f:EXISTS"},
      {L(L::Range{"g", UserInputBound::inclusive("1"), UserInputBound::unbounded()}), "f:RANGE(incl:1,unb)",
       "RANGE(incl:1,unb)", "g:RANGE(incl:1,unb)"},
      {L(L::Set{std::nullopt, {"a"}}), "f:SET(a)", "SET(a)", "f:SET(a)"},
      {L(L::Regex{"g", "x+"}), "f:REGEX(x+)", "REGEX(x+)", "g:REGEX(x+)"},
      {L(L::Exists{"g"}), "f:EXISTS", "", "g:EXISTS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after_set_field);
    // The setters change the leaf in place, so each one gets a fresh copy of the case.
    UserInputLeaf a = c.leaf;
    a.set_field("f");
    EXPECT_EQ(compact(UserInputAst(a)), c.after_set_field);
    // Clearing the field of an exists leaf throws, so this step is skipped for it and its expected
    // text in the table is left empty. The throw is checked after the loop.
    if (!std::holds_alternative<L::Exists>(c.leaf.value)) {
      UserInputLeaf b = c.leaf;
      b.set_field(none);
      EXPECT_EQ(compact(UserInputAst(b)), c.after_set_field_absent);
    }
    UserInputLeaf d = c.leaf;
    d.set_default_field("f");
    EXPECT_EQ(compact(UserInputAst(d)), c.after_default);
  }
  // Exists without a field is a caller's error, never a silent empty name.
  UserInputLeaf exists = L(L::Exists{"g"});
  EXPECT_THROW(exists.set_field(none), quorvex::InvariantViolation);
}

TEST(UserInputAst, SetDefaultFieldReachesEveryLeafAndKeepsNamedFields) {
  UserInputAst tree = clause({{std::nullopt, UserInputLeaf(UserInputLeaf::All{})},
                              {Occur::Must, boost(word("a"), 3.0)},
                              {std::nullopt, word("b", "body")}});
  // The call has to go through the clause and also through the boost to reach <a>. The child in
  // body shows that a named field wins over the default.
  tree.set_default_field("title");
  EXPECT_EQ(compact(tree), "[(none, title:EXISTS), (Must, BOOST(title:<a>,3)), (none, body:<b>)]");
}

TEST(RewriteAst, RemovesDuplicatesThenFlattens) {
  struct Case {
    UserInputAst input;
    std::string expected;
  };
  // Builds a new tree at each use, so equal children are separate objects and must be matched by
  // content.
  const auto a = [] { return word("a"); };
  const std::vector<Case> cases = {
      {UserInputAst::empty_query(), "[]"},
      {word("a"), "<a>"},
      // The first of equal children stays; a different occur is not a duplicate.
      {clause({{std::nullopt, a()}, {std::nullopt, a()}}), "[(none, <a>)]"},
      {clause({{std::nullopt, a()}, {Occur::Must, a()}}), "[(none, <a>), (Must, <a>)]"},
      {clause({{Occur::Should, word("b")}, {std::nullopt, a()}, {Occur::Should, word("b")}, {std::nullopt, a()}}),
       "[(Should, <b>), (none, <a>)]"},
      // No descent into a boost.
      {clause({{std::nullopt, boost(clause({{std::nullopt, a()}, {std::nullopt, a()}}), 2.0)},
               {std::nullopt, word("b")}}),
       "[(none, BOOST([(none, <a>), (none, <a>)],2)), (none, <b>)]"},
      {boost(clause({{std::nullopt, a()}, {std::nullopt, a()}}), 2.0), "BOOST([(none, <a>), (none, <a>)],2)"},
      // "(a a) b": the inner clause loses its duplicate, then is flattened.
      {clause({{std::nullopt, clause({{std::nullopt, a()}, {std::nullopt, a()}})}, {std::nullopt, word("b")}}),
       "[(none, <a>), (none, <b>)]"},
      // "(+a +a) +a": duplicates of the outer clause go before the inner one
      // is flattened, so two equal children stay.
      {clause({{std::nullopt, clause({{Occur::Must, a()}, {Occur::Must, a()}})}, {Occur::Must, a()}}),
       "[(Must, <a>), (Must, <a>)]"},
      // Only an absent occur over a one-child clause is flattened.
      {clause({{std::nullopt, UserInputAst::unary(word("x"), Occur::MustNot)}, {std::nullopt, a()}}),
       "[(MustNot, <x>), (none, <a>)]"},
      {clause({{Occur::Should, UserInputAst::unary(word("x"), Occur::MustNot)}, {std::nullopt, a()}}),
       "[(Should, [(MustNot, <x>)]), (none, <a>)]"},
      {clause({{std::nullopt, clause({{std::nullopt, word("x")}, {std::nullopt, word("y")}})}}),
       "[(none, [(none, <x>), (none, <y>)])]"},
      // Equal clauses and boosts are duplicates too; a difference deep inside
      // keeps both.
      {clause({{std::nullopt, clause({{std::nullopt, a()}, {std::nullopt, word("b")}})},
               {std::nullopt, clause({{std::nullopt, a()}, {std::nullopt, word("c")}})},
               {std::nullopt, clause({{std::nullopt, a()}, {std::nullopt, word("b")}})}}),
       "[(none, [(none, <a>), (none, <b>)]), (none, [(none, <a>), (none, <c>)])]"},
      {clause({{Occur::Must, boost(a(), 2.0)}, {Occur::Must, boost(a(), 3.0)}, {Occur::Must, boost(a(), 2.0)}}),
       "[(Must, BOOST(<a>,2)), (Must, BOOST(<a>,3))]"},
      // The top-level clause itself is never flattened.
      {UserInputAst::unary(a(), Occur::Must), "[(Must, <a>)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The text shows order, nesting and occurs, so it catches a child that was moved or lifted by
    // mistake as well as a wrong count.
    EXPECT_EQ(compact(rewrite_ast(c.input)), c.expected);
  }
}

// The expected values come from fnv_pins.py, a small script over the byte feed (8-byte
// variant numbers and counts, strings followed by 0xFF, slop as 4 bytes,
// prefix as 1 byte, NaN as 0x7FF8000000000000, -0.0 as 0.0), not from this code.
// Clauses of more than a few dozen children take another path through the
// duplicate search; it keeps the same children.
TEST(RewriteAst, LargeClausesKeepTheFirstOfEachDuplicate) {
  std::vector<ClauseChild> children;
  std::string expected = "[";
  // Three rounds of 30 give 90 children, of which 30 are distinct.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 30; ++i) {
      // The occur depends on i alone, so w5 is Must in every round and rounds two and three hold
      // nothing but duplicates. If it varied by round, equal words would count as different
      // children.
      children.push_back({i % 2 ? std::optional<Occur>(Occur::Must) : std::nullopt, word(fmt::format("w{}", i))});
      // Only the first round is expected to stay, in its original order. Keeping a later copy in
      // its own place would not change this text, since the rounds are alike.
      if (round == 0) {
        expected += i ? ", (" : "(";
        expected += i % 2 ? "Must" : "none";
        expected += fmt::format(", <w{}>)", i);
      }
    }
  }
  expected += "]";
  EXPECT_EQ(compact(rewrite_ast(clause(children))), expected);
}

// The exact values are pinned, so any change to the bytes fed in, or to their order, fails here
// even if equal trees still hash alike.
TEST(AstHash, PinnedFnv1aValues) {
  using L = UserInputLeaf;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    // The hash covers the child's occur together with its tree, so the cases vary both.
    ClauseChild child;
    std::uint64_t expected;
  };
  // Together the cases use each leaf kind, each kind of bound, all three occurs and an absent one.
  // The boost cases pass -nan and -0.0 on purpose: their pins hold only if the factor is brought
  // to one form before hashing. The accented letter in full_literal is written as its two UTF-8
  // bytes.
  const std::vector<Case> cases = {
      {"plain_literal", {std::nullopt, word("a")}, 0x6b12f4bd6a8140bfULL},
      {"clause_all_exists",
       {Occur::Must, clause({{std::nullopt, L(L::All{})}, {Occur::MustNot, L(L::Exists{"title"})}})},
       0xe0f9b7e0251c8036ULL},
      {"boosted_range",
       {Occur::Should, boost(L(L::Range{"price", UserInputBound::inclusive("10"), UserInputBound::unbounded()}), 2.5)},
       0x5553f718613b01b2ULL},
      {"set", {std::nullopt, L(L::Set{std::nullopt, {"a", "b c"}})}, 0x895fb3049f9aae46ULL},
      {"regex", {Occur::MustNot, L(L::Regex{"f", "ab+c"})}, 0x815196dab93f268bULL},
      {"full_literal",
       {std::nullopt, L(UserInputLiteral{"title", "h\xc3\xa9llo", Delimiter::DoubleQuotes, 3, true})},
       0xf7dc4b633fa5dfd2ULL},
      {"boost_nan", {std::nullopt, boost(word("a"), -nan)}, 0xe90fdd955041d331ULL},
      {"boost_zero", {std::nullopt, boost(word("a"), -0.0)}, 0xeade769551cb3364ULL},
      {"exclusive_range_empty_clause",
       {std::nullopt, clause({{Occur::Should, L(L::Range{std::nullopt, UserInputBound::exclusive("a"),
                                                           UserInputBound::exclusive("z")})},
                              {std::nullopt, UserInputAst::empty_query()}})},
       0xf1a708cbeca32ba1ULL},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, as two hash values alone would not tell which tree is
    // meant.
    EXPECT_EQ(hash_clause_child(c.child), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tessary::query_grammar
