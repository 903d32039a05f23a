/*
 * Turns a flat list of operands into a clause tree at most two levels above the operand trees. The
 * grouping loop looks at the operator before each item and the one before its successor, then
 * tells a builder to open a group or extend the current one. Closed groups collect in the outer
 * list, and the last one is folded in when the builder finishes. Both public entry points share
 * this loop, which needs a tree in each item, and differ in how they treat a leading operator.
 */
#include "tessary/query-grammar/aggregate.h"

#include <algorithm>
#include <iterator>

namespace tessary::query_grammar {

namespace {

// Occur for an unprefixed item that opens a group: Must when AND follows, since the item is then
// the first operand of that conjunction, otherwise Should, also when no operator follows.
Occur default_for_next(std::optional<BinaryOperand> next) {
  return next == BinaryOperand::And ? Occur::Must : Occur::Should;
}

// Builds the groups in one pass. A group of one pair is held as that pair and
// only a second pair makes it a list, so the common flat query allocates
// nothing per item.
class Grouper {
 public:
  explicit Grouper(std::size_t capacity) { result_.reserve(capacity); }

  // Closes the previous group first, so the outer list keeps the order of the query.
  void new_group(std::optional<Occur> occur, UserInputAst tree) {
    flush();
    single_.emplace(ClauseChild{occur, std::move(tree)});
    ++groups_;
  }

  // (Should, unary(tree, MustNot)) as a group of its own.
  void new_wrapped_group(UserInputAst tree) { new_group(Occur::Should, UserInputAst::unary(std::move(tree), Occur::MustNot)); }

  void append(Occur occur, UserInputAst tree) {
    // Reached with no group open when the very first item carries AND, which the infallible path
    // allows; the item then opens the group itself.
    if (groups_ == 0) {
      new_group(occur, std::move(tree));
      return;
    }
    if (single_) {
      multi_.reserve(4);
      multi_.push_back(std::move(*single_));
      single_.reset();
    }
    multi_.push_back(ClauseChild{occur, std::move(tree)});
  }

  UserInputAst finish() {
    if (groups_ == 1) {
      // A lone pair is returned bare and its occur dropped, absent included. MustNot has to stay
      // in a one-child clause, or the negation would be lost.
      if (single_ && single_->occur != Occur::MustNot) return std::move(single_->ast);
      if (single_) multi_.push_back(std::move(*single_));
      return UserInputAst(UserInputAst::Clause{std::move(multi_)});
    }
    flush();
    return UserInputAst(UserInputAst::Clause{std::move(result_)});
  }

 private:
  void flush() {
    if (single_) {
      result_.push_back(std::move(*single_));
      single_.reset();
    } else if (!multi_.empty()) {
      // For `a AND b OR c` this wraps Must a and Must b in one Should clause, which then sits
      // beside Should c.
      result_.push_back(ClauseChild{Occur::Should, UserInputAst(UserInputAst::Clause{std::move(multi_)})});
      multi_ = {};
    }
  }

  std::vector<ClauseChild> result_;
  std::optional<ClauseChild> single_;
  std::vector<ClauseChild> multi_;
  std::size_t groups_ = 0;
};

// The grouping of items that all have a tree (at least one).
UserInputAst group_items(std::span<OperandItem> items) {
  Grouper grouper(items.size());
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    const std::optional<BinaryOperand> prev = items[i].op;
    const std::optional<BinaryOperand> next = items[i + 1].op;
    const std::optional<Occur> occ = items[i].occur;
    UserInputAst& tree = *items[i].ast;
    if (!prev) {
      if (!next) {
        // With no operator on either side, an absent occur stays absent instead of defaulting to
        // Should.
        grouper.new_group(occ, std::move(tree));
      } else if (occ == Occur::MustNot && next == BinaryOperand::Or) {
        grouper.new_wrapped_group(std::move(tree));
      } else {
        grouper.new_group(occ.value_or(default_for_next(next)), std::move(tree));
      }
    } else if (*prev == BinaryOperand::And) {
      // A negated operand of AND stays in the group as MustNot and needs no wrapping.
      grouper.append(occ.value_or(Occur::Must), std::move(tree));
    } else if (occ == Occur::MustNot && next != BinaryOperand::And) {
      grouper.new_wrapped_group(std::move(tree));
    } else {
      grouper.new_group(occ.value_or(default_for_next(next)), std::move(tree));
    }
  }

  OperandItem& last = items.back();
  UserInputAst& tree = *last.ast;
  if (!last.op) {
    grouper.new_group(last.occur, std::move(tree));
  } else if (*last.op == BinaryOperand::And) {
    grouper.append(last.occur.value_or(Occur::Must), std::move(tree));
  } else if (last.occur == Occur::MustNot) {
    grouper.new_wrapped_group(std::move(tree));
  } else {
    grouper.new_group(last.occur.value_or(Occur::Should), std::move(tree));
  }
  return grouper.finish();
}

}  // namespace

std::pair<UserInputAst, std::vector<LenientErrorInternal>> aggregate_infallible_expressions(
    std::vector<OperandItem> items) {
  std::vector<LenientErrorInternal> errors;
  // Runs before the check of the first operator, so an item that becomes first through this
  // removal is reported if it has one.
  std::erase_if(items, [](const OperandItem& item) { return !item.ast.has_value(); });
  if (items.empty()) return {UserInputAst::empty_query(), std::move(errors)};
  if (items.front().op) errors.push_back({"Found unexpected boolean operator before term", 0});
  return {group_items(items), std::move(errors)};
}

quorvex::Result<UserInputAst, NoTree> aggregate_binary_expressions(std::span<OperandItem> items) {
  if (items.empty()) return UserInputAst::empty_query();
  items.front().op.reset();
  if (std::all_of(items.begin(), items.end(), [](const OperandItem& item) { return item.ast.has_value(); })) {
    return group_items(items);
  }
  auto [tree, errors] = aggregate_infallible_expressions(
      std::vector<OperandItem>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())));
  // Happens when leading items without a tree were dropped and the new first item still has its
  // operator. The trees have left `items` by then, even though the call fails.
  if (!errors.empty()) return quorvex::make_error(NoTree{});
  return std::move(tree);
}

}  // namespace tessary::query_grammar
