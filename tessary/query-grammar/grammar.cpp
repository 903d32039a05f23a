#include "tessary/query-grammar/grammar.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "src/common/invariant.h"
#include "src/common/utf8.h"
#include "tessary/query-grammar/aggregate.h"
#include "tessary/query-grammar/char_classes.h"
#include "tessary/query-grammar/rewrite.h"
#include "tessary/query-grammar/terminals.h"
#include "tessary/query-grammar/utf8_cursor.h"

namespace tessary::query_grammar {

namespace {

using detail::char_at;
using detail::END;

// The recursive rules (`ast`, `occur_leaf`, `leaf`, `literal`, `term_group`)
// return the position after what they consumed, or NO_MATCH; on a match they
// push their tree as one item on `items_` (operator and occur set by the
// caller), otherwise they leave it as it was. Trees are built in out-of-line
// helpers and no recursive frame holds a tree or takes a local's address, so a
// nesting level costs a few small frames and 250 levels fit a small thread
// stack, with the sanitizers' padding too.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), next_colon_(text.find(':')) { items_.reserve(16); }

  std::optional<UserInputAst> parse_to_ast() {
    const std::size_t start = ws(0);
    const std::size_t end = ast(start);
    if (too_deep_) return std::nullopt;
    if (end == NO_MATCH) {
      if (start != text_.size()) return std::nullopt;
      return rewrite_ast(UserInputAst::empty_query());
    }
    if (end != text_.size()) return std::nullopt;
    return rewrite_ast(std::move(*items_.back().ast));
  }

 private:
  static constexpr std::size_t NO_MATCH = static_cast<std::size_t>(-1);

  bool starts_with(std::size_t pos, std::string_view prefix) const noexcept {
    return text_.size() - pos >= prefix.size() && text_.compare(pos, prefix.size(), prefix) == 0;
  }

  char32_t peek(std::size_t pos) const noexcept { return char_at(text_, pos).c; }
  bool at(std::size_t pos, char c) const noexcept { return pos < text_.size() && text_[pos] == c; }

  std::size_t ws(std::size_t pos) const noexcept {
    while (pos < text_.size() && is_grammar_whitespace(static_cast<unsigned char>(text_[pos]))) ++pos;
    return pos;
  }

  // WS* (boolean expression | single leaf) WS*. Both alternatives start with
  // the same `occur_leaf`, which consumes deterministically, so it is parsed
  // once: the boolean expression is taken when whitespace and at least one
  // operand follow it, and the single leaf otherwise.
  std::size_t ast(std::size_t pos) {
    const std::size_t base = items_.size();
    std::size_t p = occur_leaf(ws(pos));
    if (p == NO_MATCH) return NO_MATCH;
    std::size_t q = ws(p);
    if (q != p) {
      // operand_leaf: [binary_operand] WS* occur_leaf WS*, one or more.
      while (true) {
        std::size_t r = q;
        std::uint8_t op = NO_OPERATOR;
        if (starts_with(r, "AND ")) {
          op = static_cast<std::uint8_t>(BinaryOperand::And);
          r += 4;
        } else if (starts_with(r, "OR ")) {
          op = static_cast<std::uint8_t>(BinaryOperand::Or);
          r += 3;
        }
        r = occur_leaf(ws(r));
        if (r == NO_MATCH) break;
        set_operator(op);
        q = ws(r);
        p = q;
      }
    }
    if (too_deep_) return NO_MATCH;
    finish_ast(base);
    return ws(p);
  }

  static constexpr std::uint8_t NO_OPERATOR = 0xFF;

  __attribute__((noinline)) void set_operator(std::uint8_t op) {
    if (op != NO_OPERATOR) items_.back().op = static_cast<BinaryOperand>(op);
  }

  // Replaces the items from `base` on by the tree of `ast`: the grouping of a
  // boolean expression, or the single leaf, negated when it carries a "-" (a
  // "+" is dropped).
  __attribute__((noinline)) void finish_ast(std::size_t base) {
    OperandItem& first = items_[base];
    if (items_.size() == base + 1) {
      if (first.occur == Occur::MustNot) first.ast = UserInputAst::unary(std::move(*first.ast), Occur::MustNot);
      first.occur.reset();
      return;
    }
    auto grouped = aggregate_binary_expressions(std::span<OperandItem>(items_).subspan(base));
    // The first item carries no operator, so the grouping records no error.
    quorvex::check_invariant(grouped.has_value(), "stops with a grouping error in a boolean expression");
    items_.resize(base);
    items_.push_back({std::nullopt, std::nullopt, std::move(*grouped)});
  }

  // ["-" | "+"] leaf ["^" positive_float_number]. No whitespace may separate
  // the symbol from the leaf.
  std::size_t occur_leaf(std::size_t pos) {
    std::uint8_t occur = NO_OCCUR;
    if (at(pos, '-')) {
      occur = static_cast<std::uint8_t>(Occur::MustNot);
      ++pos;
    } else if (at(pos, '+')) {
      occur = static_cast<std::uint8_t>(Occur::Must);
      ++pos;
    }
    pos = leaf(pos);
    if (pos == NO_MATCH) return NO_MATCH;
    if (occur != NO_OCCUR) set_occur(occur);
    if (at(pos, '^')) pos = apply_boost(pos);
    return pos;
  }

  static constexpr std::uint8_t NO_OCCUR = 0xFF;

  __attribute__((noinline)) void set_occur(std::uint8_t occur) { items_.back().occur = static_cast<Occur>(occur); }

  // A boost after a leaf: consumed when a number follows the "^", and kept
  // in the tree only when it differs from 1 by more than the f64 epsilon.
  __attribute__((noinline)) std::size_t apply_boost(std::size_t pos) {
    std::size_t b = pos + 1;
    const std::optional<double> factor = detail::positive_float_number(text_, b);
    if (!factor) return pos;
    if (std::fabs(*factor - 1.0) > std::numeric_limits<double>::epsilon()) {
      UserInputAst& tree = *items_.back().ast;
      tree = UserInputAst(UserInputAst::Boost(std::move(tree), *factor));
    }
    return b;
  }

  // Entering one more level of parentheses, NOT or field group. Past the
  // limit the whole parse fails: nothing else in the language can consume
  // the text that opens a level, so no other alternative needs a try.
  bool enter() {
    if (depth_ >= NEST_LIMIT) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  // "(" ast ")" | "*" followed by (WS | ")" | end) | "NOT" WS+ leaf | literal.
  std::size_t leaf(std::size_t pos) {
    const char32_t c = peek(pos);
    if (c == U'(') {
      if (!enter()) return NO_MATCH;
      const std::size_t p = ast(pos + 1);
      --depth_;
      if (too_deep_) return NO_MATCH;
      if (p != NO_MATCH) {
        if (at(p, ')')) return p + 1;
        pop_item();
      }
    } else if (c == U'*') {
      const char32_t next = peek(pos + 1);
      if (next == END || next == U')' || is_grammar_whitespace(next)) {
        push_all();
        return pos + 1;
      }
    } else if (c == U'N' && starts_with(pos, "NOT")) {
      const std::size_t after = ws(pos + 3);
      if (after != pos + 3) {
        if (!enter()) return NO_MATCH;
        const std::size_t p = leaf(after);
        --depth_;
        if (too_deep_) return NO_MATCH;
        if (p != NO_MATCH) {
          negate_last();
          return p;
        }
      }
    }
    return literal(pos);
  }

  __attribute__((noinline)) void pop_item() { items_.pop_back(); }

  using LeafPtr = std::unique_ptr<UserInputLeaf>;

  void push_leaf(LeafPtr leaf) {
    items_.push_back({std::nullopt, std::nullopt, UserInputAst(UserInputAst::Leaf(std::move(leaf)))});
  }

  __attribute__((noinline)) void push_all() { push_leaf(std::make_unique<UserInputLeaf>(UserInputLeaf::All{})); }

  __attribute__((noinline)) void negate_last() {
    UserInputAst& tree = *items_.back().ast;
    tree = UserInputAst::unary(std::move(tree), Occur::MustNot);
  }

  // [field_name] (range | set | exists | regex | term_or_phrase) | term_group.
  std::size_t literal(std::size_t pos) {
    const FieldLiteral first = field_literal(pos);
    if (first.outcome == FieldLiteral::Matched) return first.pos;
    if (first.outcome == FieldLiteral::NoField) return NO_MATCH;
    return term_group(pos, first.pos);
  }

  struct FieldLiteral {
    enum Outcome : std::uint8_t { Matched, NoField, FieldOnly };
    Outcome outcome;
    std::size_t pos;
  };

  // The first alternative of `literal`: on a match, the position after it.
  // When only the field name matched, the position after the name, where a
  // term group would continue (it starts with the same name, which matches
  // the same way a second time).
  __attribute__((noinline)) FieldLiteral field_literal(std::size_t pos) {
    std::size_t p = pos;
    // A field name needs a colon somewhere ahead.
    std::optional<std::string> field = colon_ahead(pos) ? detail::field_name(text_, p) : std::nullopt;
    const std::size_t after_field = p;
    LeafPtr leaf = field_leaf(p, field.has_value());
    if (!leaf) {
      if (!field) return {FieldLiteral::NoField, pos};
      return {FieldLiteral::FieldOnly, after_field};
    }
    leaf->set_field(std::move(field));
    push_leaf(std::move(leaf));
    return {FieldLiteral::Matched, p};
  }

  // field_name WS* "(" WS* ast ")", the field name at `start` already
  // matched up to `after_field`.
  std::size_t term_group(std::size_t start, std::size_t after_field) {
    std::size_t p = ws(after_field);
    if (!at(p, '(')) return NO_MATCH;
    if (!enter()) return NO_MATCH;
    p = ast(ws(p + 1));
    --depth_;
    if (p == NO_MATCH || too_deep_) return NO_MATCH;
    if (!at(p, ')')) {
      pop_item();
      return NO_MATCH;
    }
    apply_group_field(start);
    return p + 1;
  }

  // The group's field name, read again at `start` (it matches the same way),
  // becomes the default field of every leaf of the group's tree.
  __attribute__((noinline)) void apply_group_field(std::size_t start) {
    const std::optional<std::string> field = detail::field_name(text_, start);
    quorvex::check_invariant(field.has_value(), "stops with a field group whose name no longer matches");
    items_.back().ast->set_default_field(*field);
  }

  // Whether a colon occurs at or after `pos`. The answer for the latest
  // position asked is kept, so a left-to-right parse scans the text once.
  bool colon_ahead(std::size_t pos) {
    if (pos < colon_from_ || pos > next_colon_) {
      colon_from_ = pos;
      next_colon_ = text_.find(':', pos);
    }
    return next_colon_ != std::string_view::npos;
  }

  // The choice after the optional field name. `Exists` needs a field name: when
  // its alternative is taken without one, the choice fails.
  LeafPtr field_leaf(std::size_t& pos, bool has_field) {
    // Ranges, sets and exists may start after whitespace; each needs its own
    // first character there, which is looked at before the rule is tried.
    std::size_t p = pos;
    detail::skip_ws(text_, p);
    const char first = p < text_.size() ? text_[p] : '\0';
    if (first == '>' || first == '<' || at(pos, '[') || at(pos, '{')) {
      if (LeafPtr r = range(pos)) return r;
    }
    if (first == 'I') {
      if (LeafPtr s = set(pos)) return s;
    }
    if (first == '*') {
      const char32_t next = peek(p + 1);
      if (next == END || is_word_stop(next)) {
        if (!has_field) return nullptr;
        pos = p + 1;
        return std::make_unique<UserInputLeaf>(UserInputLeaf::Exists{});
      }
    }
    if (auto pattern = detail::regex_pattern(text_, pos)) {
      return std::make_unique<UserInputLeaf>(UserInputLeaf::Regex{std::nullopt, std::move(*pattern)});
    }
    return term_or_phrase(pos);
  }

  // negative_number | relaxed_word | "*", as written.
  std::optional<std::string_view> bound_value(std::size_t& pos) {
    if (auto n = detail::negative_number(text_, pos)) return n;
    if (auto w = detail::relaxed_word(text_, pos)) return w;
    if (peek(pos) == U'*') {
      ++pos;
      return text_.substr(pos - 1, 1);
    }
    return std::nullopt;
  }

  // WS* comparison WS* bound | ("[" | "{") WS* bound WS+ "TO" WS+ bound WS* ("]" | "}").
  __attribute__((noinline)) LeafPtr range(std::size_t& pos) {
    std::size_t p = pos;
    detail::skip_ws(text_, p);
    std::optional<UserInputBound::Kind> lower_kind;
    bool upper = false;
    std::size_t op_len = 0;
    if (starts_with(p, ">=") || starts_with(p, "<=")) {
      op_len = 2;
    } else if (starts_with(p, ">") || starts_with(p, "<")) {
      op_len = 1;
    }
    if (op_len != 0) {
      upper = text_[p] == '<';
      lower_kind = op_len == 2 ? UserInputBound::Kind::Inclusive : UserInputBound::Kind::Exclusive;
      p += op_len;
      detail::skip_ws(text_, p);
      if (auto value = bound_value(p)) {
        UserInputBound bound = *lower_kind == UserInputBound::Kind::Inclusive
                                   ? UserInputBound::inclusive(std::string(*value))
                                   : UserInputBound::exclusive(std::string(*value));
        pos = p;
        if (upper) {
          return std::make_unique<UserInputLeaf>(
              UserInputLeaf::Range{std::nullopt, UserInputBound::unbounded(), std::move(bound)});
        }
        return std::make_unique<UserInputLeaf>(
            UserInputLeaf::Range{std::nullopt, std::move(bound), UserInputBound::unbounded()});
      }
    }

    p = pos;
    const char32_t open = peek(p);
    if (open != U'[' && open != U'{') return nullptr;
    ++p;
    detail::skip_ws(text_, p);
    const std::optional<std::string_view> low = bound_value(p);
    if (!low || !detail::skip_ws1(text_, p) || !starts_with(p, "TO")) return nullptr;
    p += 2;
    if (!detail::skip_ws1(text_, p)) return nullptr;
    const std::optional<std::string_view> high = bound_value(p);
    if (!high) return nullptr;
    detail::skip_ws(text_, p);
    const char32_t close = peek(p);
    if (close != U']' && close != U'}') return nullptr;
    pos = p + 1;
    const auto make = [](std::string_view value, bool inclusive) {
      if (value == "*") return UserInputBound::unbounded();
      return inclusive ? UserInputBound::inclusive(std::string(value)) : UserInputBound::exclusive(std::string(value));
    };
    return std::make_unique<UserInputLeaf>(
        UserInputLeaf::Range{std::nullopt, make(*low, open == U'['), make(*high, close == U']')});
  }

  // WS* "IN" WS+ "[" WS* [simple_term (WS+ simple_term)*] "]".
  __attribute__((noinline)) LeafPtr set(std::size_t& pos) {
    std::size_t p = pos;
    detail::skip_ws(text_, p);
    if (!starts_with(p, "IN")) return nullptr;
    p += 2;
    if (!detail::skip_ws1(text_, p) || peek(p) != U'[') return nullptr;
    ++p;
    detail::skip_ws(text_, p);
    std::vector<std::string> elements;
    std::string element;
    if (detail::simple_term(text_, p, element)) {
      elements.push_back(std::move(element));
      while (true) {
        std::size_t q = p;
        if (!detail::skip_ws1(text_, q) || !detail::simple_term(text_, q, element)) break;
        elements.push_back(std::move(element));
        p = q;
      }
    }
    if (peek(p) != U']') return nullptr;
    pos = p + 1;
    return std::make_unique<UserInputLeaf>(UserInputLeaf::Set{std::nullopt, std::move(elements)});
  }

  // simple_term ["*" | "~" digits+].
  __attribute__((noinline)) LeafPtr term_or_phrase(std::size_t& pos) {
    std::size_t p = pos;
    std::string text;
    const std::optional<Delimiter> delimiter = detail::simple_term(text_, p, text);
    if (!delimiter) return nullptr;
    auto leaf = std::make_unique<UserInputLeaf>(UserInputLiteral{std::nullopt, std::move(text), *delimiter, 0, false});
    UserInputLiteral& literal = std::get<UserInputLiteral>(leaf->value);
    if (peek(p) == U'*') {
      literal.prefix = true;
      ++p;
    } else if (at(p, '~')) {
      if (auto slop = detail::slop_value(text_, p)) literal.slop = *slop;
    }
    pos = p;
    return leaf;
  }

  std::string_view text_;
  // The trees of the rules in progress; each `ast` works above its own base.
  std::vector<OperandItem> items_;
  std::uint32_t depth_ = 0;
  bool too_deep_ = false;
  // The first colon at or after `colon_from_` (npos: none).
  std::size_t colon_from_ = 0;
  std::size_t next_colon_;
};

}  // namespace

quorvex::Result<UserInputAst, ParseFailure> parse_query(std::string_view query) {
  if (!quorvex::is_valid_utf8(query)) return quorvex::make_error(ParseFailure{});
  std::optional<UserInputAst> tree = Parser(query).parse_to_ast();
  if (!tree) return quorvex::make_error(ParseFailure{});
  return std::move(*tree);
}

}  // namespace tessary::query_grammar
