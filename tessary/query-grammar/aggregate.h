// The AND/OR grouping of a boolean expression.
//
// AND binds tighter than OR: consecutive items joined by AND form one group,
// every OR starts a new one. An item written without an operator keeps its own
// (possibly absent) occur, and a negated operand of OR becomes an optional
// clause holding the negation.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "tessary/query-grammar/user_input_ast.h"

namespace tessary::query_grammar {

// The operator written between two items.
enum class BinaryOperand : std::uint8_t { Or = 0, And = 1 };

// One item of a boolean expression: the operator written before it, its +/-
// prefix and its tree (absent trees are skipped).
struct OperandItem {
  std::optional<BinaryOperand> op;
  std::optional<Occur> occur;
  std::optional<UserInputAst> ast;
};

// An error record of the grouping step; it never leaves the grammar.
struct LenientErrorInternal {
  std::string message;
  std::size_t pos = 0;

  friend bool operator==(const LenientErrorInternal&, const LenientErrorInternal&) = default;
};

struct NoTree {};

// Groups `items` (see above). An operator on the first item is recorded as
// the error "Found unexpected boolean operator before term" at position 0;
// the tree is built all the same.
[[nodiscard]] std::pair<UserInputAst, std::vector<LenientErrorInternal>> aggregate_infallible_expressions(
    std::vector<OperandItem> items);

// The first item of a boolean expression followed by the others, all with
// trees; the first item's operator is cleared (the first item has none).
// Fails when the grouping records an error. Moves the trees out of `items`.
[[nodiscard]] quorvex::Result<UserInputAst, NoTree> aggregate_binary_expressions(std::span<OperandItem> items);

}  // namespace tessary::query_grammar
