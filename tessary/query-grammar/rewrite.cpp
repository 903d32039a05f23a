#include "tessary/query-grammar/rewrite.h"

#include <array>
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

// Whether two children can be equal, judged from their top level only.
bool same_shape(const ClauseChild& a, const ClauseChild& b) {
  if (a.occur != b.occur || a.ast.value.index() != b.ast.value.index()) return false;
  if (const auto* la = std::get_if<UserInputAst::Leaf>(&a.ast.value)) {
    return *la->leaf == *std::get<UserInputAst::Leaf>(b.ast.value).leaf;
  }
  if (const auto* ca = std::get_if<UserInputAst::Clause>(&a.ast.value)) {
    return ca->children.size() == std::get<UserInputAst::Clause>(b.ast.value).children.size();
  }
  return boost_factors_equal(std::get<UserInputAst::Boost>(a.ast.value).factor,
                             std::get<UserInputAst::Boost>(b.ast.value).factor);
}

// Keeps the first of equal children. Out of line, so that its locals never
// sit in the frames of the recursion below. Small clauses, the common case,
// keep their hashes in a buffer on the stack; large ones use a hash set.
__attribute__((noinline)) void remove_duplicates(std::vector<ClauseChild>& children) {
  constexpr std::size_t SMALL = 32;
  const std::size_t n = children.size();
  std::array<bool, SMALL> keep_small{};
  std::vector<bool> keep_large;
  const auto keep = [&](std::size_t i) -> bool { return n <= SMALL ? keep_small[i] : static_cast<bool>(keep_large[i]); };
  std::size_t kept = 0;
  if (n <= SMALL) {
    // A child's hash is computed only when an earlier kept child has the
    // same top-level shape, so distinct children cost a few comparisons.
    std::array<std::uint64_t, SMALL> hashes{};
    std::array<bool, SMALL> hashed{};
    const auto hash_of = [&](std::size_t i) {
      if (!hashed[i]) {
        hashes[i] = hash_clause_child(children[i]);
        hashed[i] = true;
      }
      return hashes[i];
    };
    for (std::size_t i = 0; i < n; ++i) {
      bool fresh = true;
      for (std::size_t j = 0; j < i && fresh; ++j) {
        fresh = !(keep_small[j] && same_shape(children[j], children[i]) && hash_of(j) == hash_of(i) &&
                  children[j] == children[i]);
      }
      keep_small[i] = fresh;
      kept += fresh ? 1 : 0;
    }
  } else {
    std::unordered_set<const ClauseChild*, ChildHash, ChildEqual> seen;
    seen.reserve(n);
    keep_large.resize(n);
    for (std::size_t i = 0; i < n; ++i) keep_large[i] = seen.insert(&children[i]).second;
    kept = seen.size();
  }
  if (kept == n) return;
  std::vector<ClauseChild> unique;
  unique.reserve(kept);
  for (std::size_t i = 0; i < n; ++i) {
    if (keep(i)) unique.push_back(std::move(children[i]));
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
