#include "tessary/query-grammar/rewrite.h"

#include <cstdint>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessary/query-grammar/ast_hash.h"

namespace tessary::query_grammar {

namespace {

struct ChildHash {
  std::size_t operator()(const ClauseChild* child) const { return static_cast<std::size_t>(hash_clause_child(*child)); }
};

struct ChildEqual {
  bool operator()(const ClauseChild* a, const ClauseChild* b) const { return *a == *b; }
};

}  // namespace

UserInputAst rewrite_ast(UserInputAst ast) {
  auto* clause = std::get_if<UserInputAst::Clause>(&ast.value);
  if (clause == nullptr) return ast;
  std::vector<ClauseChild>& children = clause->children;
  for (ClauseChild& child : children) child.ast = rewrite_ast(std::move(child.ast));

  if (children.size() > 1) {
    std::unordered_set<const ClauseChild*, ChildHash, ChildEqual> seen;
    seen.reserve(children.size());
    std::vector<bool> keep(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) keep[i] = seen.insert(&children[i]).second;
    std::vector<ClauseChild> unique;
    unique.reserve(seen.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (keep[i]) unique.push_back(std::move(children[i]));
    }
    children = std::move(unique);
  }
  for (ClauseChild& child : children) rewrite_ast_clause(child);
  return ast;
}

void rewrite_ast_clause(ClauseChild& child) {
  if (child.occur) return;
  auto* inner = std::get_if<UserInputAst::Clause>(&child.ast.value);
  if (inner == nullptr || inner->children.size() != 1) return;
  ClauseChild only = std::move(inner->children.front());
  child = std::move(only);
}

}  // namespace tessary::query_grammar
