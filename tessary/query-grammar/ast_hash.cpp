/*
 * Walks a query tree depth first and feeds it to one running hasher. Clauses and their children
 * call each other recursively, so the bytes depend on structure and order as well as content.
 * Tags, counts and terminators go in around the values to keep differently shaped trees from
 * feeding the same bytes.
 */
#include "tessary/query-grammar/ast_hash.h"

#include <bit>
#include <cmath>
#include <optional>
#include <string>

namespace tessary::query_grammar {

namespace {

// 0xFF never occurs in UTF-8, so neighbouring strings cannot run together: "ab", "c" and "a", "bc"
// feed different bytes.
void hash_string(Fnv1a64& h, const std::string& s) {
  h.write_bytes(s);
  h.write_byte(0xFF);
}

// The flag keeps an absent string apart from an empty one, which still feeds its terminator.
void hash_optional_string(Fnv1a64& h, const std::optional<std::string>& s) {
  h.write_u64(s ? 1 : 0);
  if (s) hash_string(h, *s);
}

void hash_bound(Fnv1a64& h, const UserInputBound& bound) {
  h.write_u64(static_cast<std::uint64_t>(bound.kind()));
  if (bound.kind() != UserInputBound::Kind::Unbounded) hash_string(h, bound.value());
}

void hash_leaf(Fnv1a64& h, const UserInputLeaf& leaf) {
  // An alternative without a branch below, such as `All`, is told apart by this index alone.
  h.write_u64(leaf.value.index());
  if (const auto* l = std::get_if<UserInputLeaf::Literal>(&leaf.value)) {
    hash_optional_string(h, l->field_name);
    hash_string(h, l->phrase);
    h.write_u64(static_cast<std::uint64_t>(l->delimiter));
    h.write_u32(l->slop);
    h.write_byte(l->prefix ? 1 : 0);
  } else if (const auto* r = std::get_if<UserInputLeaf::Range>(&leaf.value)) {
    hash_optional_string(h, r->field);
    hash_bound(h, r->lower);
    hash_bound(h, r->upper);
  } else if (const auto* s = std::get_if<UserInputLeaf::Set>(&leaf.value)) {
    hash_optional_string(h, s->field);
    h.write_u64(s->elements.size());
    for (const std::string& e : s->elements) hash_string(h, e);
  } else if (const auto* e = std::get_if<UserInputLeaf::Exists>(&leaf.value)) {
    hash_string(h, e->field);
  } else if (const auto* x = std::get_if<UserInputLeaf::Regex>(&leaf.value)) {
    hash_optional_string(h, x->field);
    hash_string(h, x->pattern);
  }
}

}  // namespace

void hash_ast(Fnv1a64& h, const UserInputAst& ast) {
  h.write_u64(ast.value.index());
  if (const auto* c = std::get_if<UserInputAst::Clause>(&ast.value)) {
    h.write_u64(c->children.size());
    for (const ClauseChild& child : c->children) hash_clause_child(h, child);
  } else if (const auto* b = std::get_if<UserInputAst::Boost>(&ast.value)) {
    hash_ast(h, *b->ast);
    // Equal factors must hash alike: NaNs are one value and -0.0 is 0.0.
    const double factor = b->factor;
    // Adding 0.0 turns -0.0 into 0.0 and leaves other numbers unchanged.
    h.write_u64(std::isnan(factor) ? 0x7FF8000000000000ULL : std::bit_cast<std::uint64_t>(factor + 0.0));
  } else {
    hash_leaf(h, *std::get<UserInputAst::Leaf>(ast.value).leaf);
  }
}

void hash_clause_child(Fnv1a64& h, const ClauseChild& child) {
  // Without the flag, an absent occur could be confused with the bytes that follow it.
  h.write_u64(child.occur ? 1 : 0);
  if (child.occur) h.write_u64(static_cast<std::uint64_t>(*child.occur));
  hash_ast(h, child.ast);
}

// Starts from a fresh hasher, so the result depends on this child alone and can be compared
// between clauses.
std::uint64_t hash_clause_child(const ClauseChild& child) {
  Fnv1a64 h;
  hash_clause_child(h, child);
  return h.finish();
}

}  // namespace tessary::query_grammar
