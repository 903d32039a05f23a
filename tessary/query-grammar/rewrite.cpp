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

// Keeps the first of every run of equal children. Out of line, so that its
// locals never sit in the frames of the recursion below.
__attribute__((noinline)) void remove_duplicates(std::vector<ClauseChild>& children) {
  std::unordered_set<const ClauseChild*, ChildHash, ChildEqual> seen;
  seen.reserve(children.size());
  std::vector<bool> keep(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) keep[i] = seen.insert(&children[i]).second;
  if (seen.size() == children.size()) return;
  std::vector<ClauseChild> unique;
  unique.reserve(seen.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (keep[i]) unique.push_back(std::move(children[i]));
  }
  children = std::move(unique);
}

void rewrite_in_place(UserInputAst& ast) {
  auto* clause = std::get_if<UserInputAst::Clause>(&ast.value);
  if (clause == nullptr) return;
  for (ClauseChild& child : clause->children) rewrite_in_place(child.ast);
  if (clause->children.size() > 1) remove_duplicates(clause->children);
  for (ClauseChild& child : clause->children) rewrite_ast_clause(child);
}

}  // namespace

UserInputAst rewrite_ast(UserInputAst ast) {
  rewrite_in_place(ast);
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
