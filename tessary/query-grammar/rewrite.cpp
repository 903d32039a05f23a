#include "tessary/query-grammar/rewrite.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tessary/query-grammar/ast_hash.h"

namespace tessary::query_grammar {

namespace {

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

// A cheap value that equal children share: the occurs, variants, sizes and
// factors down the first-child path, and the first leaf reached.
std::uint64_t fingerprint(const ClauseChild& child) {
  const auto mix = [](std::uint64_t h, std::uint64_t v) { return (h ^ v) * 0x100000001b3ULL; };
  std::uint64_t h = mix(0xcbf29ce484222325ULL, child.occur ? static_cast<std::uint64_t>(*child.occur) + 1 : 0);
  const UserInputAst* tree = &child.ast;
  for (int level = 0; level < 8; ++level) {
    h = mix(h, tree->value.index());
    if (const auto* leaf = std::get_if<UserInputAst::Leaf>(&tree->value)) {
      h = mix(h, leaf->leaf->value.index());
      if (const auto* literal = std::get_if<UserInputLiteral>(&leaf->leaf->value)) {
        h = mix(h, std::hash<std::string>{}(literal->phrase));
      }
      break;
    }
    if (const auto* clause = std::get_if<UserInputAst::Clause>(&tree->value)) {
      h = mix(h, clause->children.size());
      if (clause->children.empty()) break;
      const ClauseChild& first = clause->children.front();
      h = mix(h, first.occur ? static_cast<std::uint64_t>(*first.occur) + 1 : 0);
      tree = &first.ast;
      continue;
    }
    const auto& boost = std::get<UserInputAst::Boost>(tree->value);
    const double factor = boost.factor;
    h = mix(h, std::isnan(factor) ? 0x7FF8000000000000ULL : std::bit_cast<std::uint64_t>(factor + 0.0));
    tree = boost.ast.get();
  }
  return h;
}

// Keeps the first of equal children. Out of line, so that its locals never
// sit in the frames of the recursion below. Small clauses, the common case,
// keep their hashes in a buffer on the stack.
__attribute__((noinline)) void remove_duplicates(std::vector<ClauseChild>& children) {
  constexpr std::size_t SMALL = 32;
  const std::size_t n = children.size();
  std::array<bool, SMALL> keep_small;  // the first n entries are set below
  std::vector<bool> keep_large;
  const auto keep = [&](std::size_t i) -> bool { return n <= SMALL ? keep_small[i] : static_cast<bool>(keep_large[i]); };
  std::size_t kept = 0;
  if (n <= SMALL) {
    // A child's hash is computed only when an earlier kept child has the
    // same top-level shape, so distinct children cost a few comparisons.
    std::array<std::uint64_t, SMALL> hashes;
    std::array<bool, SMALL> hashed;
    std::fill_n(hashed.begin(), n, false);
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
    // Children sorted by a cheap fingerprint; only children that share one
    // are hashed and compared, each against the earlier kept ones.
    std::vector<std::pair<std::uint64_t, std::size_t>> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = {fingerprint(children[i]), i};
    std::sort(order.begin(), order.end());
    keep_large.assign(n, true);
    std::vector<std::uint64_t> hashes(n);
    std::vector<bool> hashed(n, false);
    const auto hash_of = [&](std::size_t i) {
      if (!hashed[i]) {
        hashes[i] = hash_clause_child(children[i]);
        hashed[i] = true;
      }
      return hashes[i];
    };
    for (std::size_t run = 0; run < n;) {
      std::size_t end = run + 1;
      while (end < n && order[end].first == order[run].first) ++end;
      for (std::size_t x = run + 1; x < end; ++x) {
        const std::size_t i = order[x].second;
        for (std::size_t y = run; y < x; ++y) {
          const std::size_t j = order[y].second;
          if (keep_large[j] && hash_of(j) == hash_of(i) && children[j] == children[i]) {
            keep_large[i] = false;
            break;
          }
        }
      }
      run = end;
    }
    kept = static_cast<std::size_t>(std::count(keep_large.begin(), keep_large.end(), true));
  }
  if (kept == n) return;
  std::vector<ClauseChild> unique;
  unique.reserve(kept);
  for (std::size_t i = 0; i < n; ++i) {
    if (keep(i)) unique.push_back(std::move(children[i]));
  }
  children = std::move(unique);
}

// A required group of negations only ("a AND (-b -c)"): kept as a clause it
// would require a sub-query that only excludes, which matches no document.
bool required_negations(const ClauseChild& child) {
  if (child.occur != Occur::Must) return false;
  const auto* inner = std::get_if<UserInputAst::Clause>(&child.ast.value);
  return inner != nullptr && !inner->children.empty() &&
         std::all_of(inner->children.begin(), inner->children.end(),
                     [](const ClauseChild& c) { return c.occur == Occur::MustNot; });
}

// Each required group of negations gives its negations to the clause, in
// its place, as a single required negation already does.
void splice_required_negations(std::vector<ClauseChild>& children) {
  if (std::none_of(children.begin(), children.end(), required_negations)) return;
  std::vector<ClauseChild> spliced;
  spliced.reserve(children.size());
  for (ClauseChild& child : children) {
    if (!required_negations(child)) {
      spliced.push_back(std::move(child));
      continue;
    }
    for (ClauseChild& negation : std::get<UserInputAst::Clause>(child.ast.value).children) {
      spliced.push_back(std::move(negation));
    }
  }
  children = std::move(spliced);
}

void rewrite_in_place(UserInputAst& ast) {
  auto* clause = std::get_if<UserInputAst::Clause>(&ast.value);
  if (clause == nullptr) return;
  for (ClauseChild& child : clause->children) rewrite_in_place(child.ast);
  if (clause->children.size() > 1) remove_duplicates(clause->children);
  for (ClauseChild& child : clause->children) rewrite_ast_clause(child);
  splice_required_negations(clause->children);
}

}  // namespace

UserInputAst rewrite_ast(UserInputAst ast) {
  rewrite_in_place(ast);
  return ast;
}

void rewrite_ast_clause(ClauseChild& child) {
  auto* inner = std::get_if<UserInputAst::Clause>(&child.ast.value);
  if (inner == nullptr || inner->children.size() != 1) return;
  // A required negation ("a AND NOT b") is the negation itself. Kept as a
  // clause it would require a sub-query that only excludes, which matches no
  // document, so "a AND NOT b" would find nothing.
  const bool required_negation = child.occur == Occur::Must && inner->children.front().occur == Occur::MustNot;
  if (child.occur && !required_negation) return;
  ClauseChild only = std::move(inner->children.front());
  child = std::move(only);
}

}  // namespace tessary::query_grammar
