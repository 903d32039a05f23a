#include "tessary/query-grammar/aggregate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ast_printer.h"

namespace tessary::query_grammar {
namespace {

using testing::compact;

constexpr auto AND = BinaryOperand::And;
constexpr auto OR = BinaryOperand::Or;
constexpr auto MUST = Occur::Must;
constexpr auto MUST_NOT = Occur::MustNot;
constexpr auto SHOULD = Occur::Should;
constexpr std::nullopt_t NONE = std::nullopt;

UserInputAst word(std::string text) {
  return UserInputLeaf(UserInputLiteral{std::nullopt, std::move(text), Delimiter::None, 0, false});
}

OperandItem item(std::optional<BinaryOperand> op, std::optional<Occur> occur, std::string text) {
  return {op, occur, word(std::move(text))};
}

// Each row exercises a line of the prev/next table; the letters name the items.
TEST(Aggregate, GroupingTable) {
  struct Case {
    std::vector<OperandItem> items;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // prev none, next none: the absent occur is kept.
      {{item(NONE, NONE, "a"), item(NONE, NONE, "b")}, "[(none, <a>), (none, <b>)]"},
      {{item(NONE, MUST, "a"), item(NONE, MUST_NOT, "b")}, "[(Must, <a>), (MustNot, <b>)]"},
      // prev none, MustNot before OR: wrapped.
      {{item(NONE, MUST_NOT, "a"), item(OR, NONE, "b")}, "[(Should, [(MustNot, <a>)]), (Should, <b>)]"},
      // prev none, otherwise: Must before AND, Should before OR, own occur first.
      {{item(NONE, NONE, "a"), item(AND, NONE, "b")}, "[(Must, <a>), (Must, <b>)]"},
      {{item(NONE, MUST_NOT, "a"), item(AND, NONE, "b")}, "[(MustNot, <a>), (Must, <b>)]"},
      {{item(NONE, MUST, "a"), item(OR, NONE, "b")}, "[(Must, <a>), (Should, <b>)]"},
      // prev And appends to the group; occur or Must.
      {{item(NONE, NONE, "a"), item(AND, NONE, "b"), item(AND, SHOULD, "c")},
       "[(Must, <a>), (Must, <b>), (Should, <c>)]"},
      // prev Or: MustNot wrapped unless AND follows; otherwise Must before AND.
      {{item(NONE, NONE, "a"), item(OR, MUST_NOT, "b"), item(OR, NONE, "c")},
       "[(Should, <a>), (Should, [(MustNot, <b>)]), (Should, <c>)]"},
      {{item(NONE, NONE, "a"), item(OR, MUST_NOT, "b"), item(AND, NONE, "c")},
       "[(Should, <a>), (Should, [(MustNot, <b>), (Must, <c>)])]"},
      {{item(NONE, NONE, "a"), item(OR, NONE, "b"), item(AND, NONE, "c")},
       "[(Should, <a>), (Should, [(Must, <b>), (Must, <c>)])]"},
      {{item(NONE, NONE, "a"), item(OR, NONE, "b"), item(NONE, NONE, "c")},
       "[(Should, <a>), (Should, <b>), (none, <c>)]"},
      {{item(NONE, NONE, "a"), item(AND, NONE, "b"), item(OR, NONE, "c")},
       "[(Should, [(Must, <a>), (Must, <b>)]), (Should, <c>)]"},
      // The last item: Or with MustNot wrapped; none keeps its occur.
      {{item(NONE, NONE, "a"), item(OR, MUST_NOT, "b")}, "[(Should, <a>), (Should, [(MustNot, <b>)])]"},
      {{item(NONE, NONE, "a"), item(NONE, MUST_NOT, "b")}, "[(none, <a>), (MustNot, <b>)]"},
      // One group of one pair: the tree alone unless MustNot.
      {{item(NONE, NONE, "a")}, "<a>"},
      {{item(NONE, MUST, "a")}, "<a>"},
      {{item(NONE, MUST_NOT, "a")}, "[(MustNot, <a>)]"},
      {{}, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto [tree, errors] = aggregate_infallible_expressions(c.items);
    EXPECT_EQ(compact(tree), c.expected);
    EXPECT_TRUE(errors.empty());
  }
}

TEST(Aggregate, ItemsWithoutTreeAreDropped) {
  std::vector<OperandItem> items = {{OR, NONE, std::nullopt}, item(NONE, NONE, "a"), {AND, MUST, std::nullopt}};
  auto [tree, errors] = aggregate_infallible_expressions(std::move(items));
  EXPECT_EQ(compact(tree), "<a>");
  EXPECT_TRUE(errors.empty());
  auto [empty, none] = aggregate_infallible_expressions({{OR, NONE, std::nullopt}});
  EXPECT_EQ(compact(empty), "[]");
  EXPECT_TRUE(none.empty());
}

TEST(Aggregate, LeadingOperatorIsRecordedWithTheTreeBuiltAllTheSame) {
  auto [tree, errors] = aggregate_infallible_expressions({item(AND, NONE, "a"), item(OR, NONE, "b")});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (LenientErrorInternal{"Found unexpected boolean operator before term", 0}));
  // The tree is still built, with the operator as the first item's prev.
  EXPECT_EQ(compact(tree), "[(Must, <a>), (Should, <b>)]");

  // The binary form clears the first item's operator.
  std::vector<OperandItem> items = {item(OR, NONE, "a"), item(AND, NONE, "b")};
  auto ok = aggregate_binary_expressions(items);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(compact(*ok), "[(Must, <a>), (Must, <b>)]");

  // It fails when, once items without a tree are dropped, an operator leads.
  std::vector<OperandItem> headless = {{NONE, NONE, std::nullopt}, item(AND, NONE, "b")};
  EXPECT_FALSE(aggregate_binary_expressions(headless).has_value());
}

}  // namespace
}  // namespace tessary::query_grammar
