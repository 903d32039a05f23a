#include "tessary/query-grammar/aggregate.h"

namespace tessary::query_grammar {

namespace {

using Group = std::vector<ClauseChild>;

ClauseChild wrapped(UserInputAst tree) {
  return ClauseChild{Occur::Should, UserInputAst::unary(std::move(tree), Occur::MustNot)};
}

Occur default_for_next(std::optional<BinaryOperand> next) {
  return next == BinaryOperand::And ? Occur::Must : Occur::Should;
}

void append_and(std::vector<Group>& groups, ClauseChild child) {
  if (groups.empty()) groups.emplace_back();
  groups.back().push_back(std::move(child));
}

void new_group(std::vector<Group>& groups, ClauseChild child) {
  groups.emplace_back();
  groups.back().push_back(std::move(child));
}

}  // namespace

std::pair<UserInputAst, std::vector<LenientErrorInternal>> aggregate_infallible_expressions(
    std::vector<OperandItem> items) {
  std::vector<LenientErrorInternal> errors;
  std::erase_if(items, [](const OperandItem& item) { return !item.ast.has_value(); });
  if (items.empty()) return {UserInputAst::empty_query(), std::move(errors)};
  if (items.front().op) errors.push_back({"Found unexpected boolean operator before term", 0});

  std::vector<Group> groups;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    const std::optional<BinaryOperand> prev = items[i].op;
    const std::optional<BinaryOperand> next = items[i + 1].op;
    const std::optional<Occur> occ = items[i].occur;
    UserInputAst tree = std::move(*items[i].ast);
    if (!prev) {
      if (!next) {
        new_group(groups, {occ, std::move(tree)});
      } else if (occ == Occur::MustNot && next == BinaryOperand::Or) {
        new_group(groups, wrapped(std::move(tree)));
      } else {
        new_group(groups, {occ.value_or(default_for_next(next)), std::move(tree)});
      }
    } else if (*prev == BinaryOperand::And) {
      append_and(groups, {occ.value_or(Occur::Must), std::move(tree)});
    } else if (occ == Occur::MustNot && next != BinaryOperand::And) {
      new_group(groups, wrapped(std::move(tree)));
    } else {
      new_group(groups, {occ.value_or(default_for_next(next)), std::move(tree)});
    }
  }

  OperandItem& last = items.back();
  UserInputAst tree = std::move(*last.ast);
  if (!last.op) {
    new_group(groups, {last.occur, std::move(tree)});
  } else if (*last.op == BinaryOperand::And) {
    append_and(groups, {last.occur.value_or(Occur::Must), std::move(tree)});
  } else if (last.occur == Occur::MustNot) {
    new_group(groups, wrapped(std::move(tree)));
  } else {
    new_group(groups, {last.occur.value_or(Occur::Should), std::move(tree)});
  }

  if (groups.size() == 1) {
    Group& group = groups.front();
    if (group.size() == 1 && group.front().occur != Occur::MustNot) {
      return {std::move(group.front().ast), std::move(errors)};
    }
    return {UserInputAst(UserInputAst::Clause{std::move(group)}), std::move(errors)};
  }
  UserInputAst::Clause result;
  result.children.reserve(groups.size());
  for (Group& group : groups) {
    if (group.size() == 1) {
      result.children.push_back(std::move(group.front()));
    } else {
      result.children.push_back({Occur::Should, UserInputAst(UserInputAst::Clause{std::move(group)})});
    }
  }
  return {UserInputAst(std::move(result)), std::move(errors)};
}

quorvex::Result<UserInputAst, NoTree> aggregate_binary_expressions(std::optional<Occur> first_occur,
                                                                   UserInputAst first_ast,
                                                                   std::vector<OperandItem> rest) {
  std::vector<OperandItem> items;
  items.reserve(rest.size() + 1);
  items.push_back({std::nullopt, first_occur, std::move(first_ast)});
  for (OperandItem& item : rest) items.push_back(std::move(item));
  auto [tree, errors] = aggregate_infallible_expressions(std::move(items));
  if (!errors.empty()) return quorvex::make_error(NoTree{});
  return std::move(tree);
}

}  // namespace tessary::query_grammar
