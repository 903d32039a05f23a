/*
 * Gives the syntax tree its copying, equality and field filling. Boost and Leaf own their contents
 * through unique_ptr, so their copy operations clone what they point to, and the defaulted copies
 * of UserInputAst build on that: two copies of a tree share nothing. Copying, comparing and
 * filling in a default field all recurse through the tree, so their stack use grows with its
 * depth.
 */
#include "tessary/query-grammar/user_input_ast.h"

#include <cmath>
#include <utility>

#include "src/common/invariant.h"

namespace tessary::query_grammar {

namespace {

// Merges several lambdas into one callable, so that std::visit picks a branch by the alternative
// held. An alternative that no lambda accepts is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// Overwrites whatever field is there, and nullopt clears it, unlike set_default_field, which fills
// only gaps. An All leaf ignores the call.
void UserInputLeaf::set_field(std::optional<std::string> field) {
  std::visit(Overloaded{
                 [&](Literal& l) { l.field_name = std::move(field); },
                 [](All&) {},
                 [&](Range& r) { r.field = std::move(field); },
                 [&](Set& s) { s.field = std::move(field); },
                 [&](Exists& e) {
                   // Exists stores a plain string, so it cannot be without a name; the check must
                   // come before the dereference below.
                   quorvex::check_invariant(field.has_value(), "stops with an Exists leaf without a field name");
                   e.field = std::move(*field);
                 },
                 [&](Regex& r) { r.field = std::move(field); },
             },
             value);
}

// A field that is already set wins, so a second call with another name changes nothing.
void UserInputLeaf::set_default_field(const std::string& name) {
  const auto fill = [&](std::optional<std::string>& field) {
    if (!field) field = name;
  };
  if (std::holds_alternative<All>(value)) {
    // With a default field, "*" means that this field exists. The leaf changes its alternative, so
    // this is done outside the visit, whose lambdas hold references into the variant.
    value = Exists{name};
    return;
  }
  std::visit(Overloaded{
                 [&](Literal& l) { fill(l.field_name); },
                 [](All&) {},
                 [&](Range& r) { fill(r.field); },
                 [&](Set& s) { fill(s.field); },
                 [](Exists&) {},
                 [&](Regex& r) { fill(r.field); },
             },
             value);
}

UserInputAst::Boost::Boost(UserInputAst tree, double factor_value)
    : ast(std::make_unique<UserInputAst>(std::move(tree))), factor(factor_value) {}

UserInputAst::Boost::Boost(const Boost& other)
    : ast(std::make_unique<UserInputAst>(*other.ast)), factor(other.factor) {}

UserInputAst::Boost& UserInputAst::Boost::operator=(const Boost& other) {
  if (this != &other) {
    ast = std::make_unique<UserInputAst>(*other.ast);
    factor = other.factor;
  }
  return *this;
}

// Defined where UserInputAst is complete, which unique_ptr needs to delete it.
UserInputAst::Boost::~Boost() = default;

UserInputAst::Leaf::Leaf(UserInputLeaf l) : leaf(std::make_unique<UserInputLeaf>(std::move(l))) {}

UserInputAst::Leaf::Leaf(std::unique_ptr<UserInputLeaf> l) : leaf(std::move(l)) {
  // Copying, comparing and field filling dereference the pointer without a test and rely on this.
  quorvex::check_invariant(leaf != nullptr, "stops with a Leaf without a leaf");
}

UserInputAst::Leaf::Leaf(const Leaf& other) : leaf(std::make_unique<UserInputLeaf>(*other.leaf)) {}

UserInputAst::Leaf& UserInputAst::Leaf::operator=(const Leaf& other) {
  // The clone is made before the old leaf is released, so a copy that throws leaves this leaf as
  // it was.
  if (this != &other) leaf = std::make_unique<UserInputLeaf>(*other.leaf);
  return *this;
}

UserInputAst::Leaf::~Leaf() = default;

UserInputAst::UserInputAst(Clause clause) : value(std::move(clause)) {}
UserInputAst::UserInputAst(Boost boost) : value(std::move(boost)) {}
UserInputAst::UserInputAst(UserInputLeaf leaf) : value(Leaf{std::move(leaf)}) {}
UserInputAst::UserInputAst(Leaf leaf) : value(std::move(leaf)) {}
UserInputAst::UserInputAst(const UserInputAst&) = default;
UserInputAst::UserInputAst(UserInputAst&&) noexcept = default;
UserInputAst& UserInputAst::operator=(const UserInputAst&) = default;
UserInputAst& UserInputAst::operator=(UserInputAst&&) noexcept = default;
UserInputAst::~UserInputAst() = default;

UserInputAst UserInputAst::empty_query() { return UserInputAst(Clause{}); }

// Builds the one-child clause that rewrite_ast_clause may later unwrap, for example when the child
// holding it has no occur.
UserInputAst UserInputAst::unary(UserInputAst ast, Occur occur) {
  Clause clause;
  clause.children.push_back(ClauseChild{occur, std::move(ast)});
  return UserInputAst(std::move(clause));
}

void UserInputAst::set_default_field(const std::string& name) {
  std::visit(Overloaded{
                 [&](Clause& c) {
                   for (ClauseChild& child : c.children) child.ast.set_default_field(name);
                 },
                 [&](Boost& b) { b.ast->set_default_field(name); },
                 [&](Leaf& l) { l.leaf->set_default_field(name); },
             },
             value);
}

// NaN equals NaN here, so a tree with such a factor still equals its copy, and 0.0 equals -0.0.
// fingerprint in rewrite.cpp folds the same values together and has to change with this.
bool boost_factors_equal(double a, double b) noexcept {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b;
}

bool operator==(const UserInputAst& a, const UserInputAst& b) {
  // With equal indexes established, the std::get calls on b below cannot throw.
  if (a.value.index() != b.value.index()) return false;
  if (const auto* ca = std::get_if<UserInputAst::Clause>(&a.value)) {
    // Order counts: the same children in another order make a different clause.
    return ca->children == std::get<UserInputAst::Clause>(b.value).children;
  }
  if (const auto* ba = std::get_if<UserInputAst::Boost>(&a.value)) {
    const auto& bb = std::get<UserInputAst::Boost>(b.value);
    return boost_factors_equal(ba->factor, bb.factor) && *ba->ast == *bb.ast;
  }
  return *std::get<UserInputAst::Leaf>(a.value).leaf == *std::get<UserInputAst::Leaf>(b.value).leaf;
}

bool operator==(const ClauseChild& a, const ClauseChild& b) { return a.occur == b.occur && a.ast == b.ast; }

}  // namespace tessary::query_grammar
