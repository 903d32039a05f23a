#include "tessary/query-grammar/grammar.h"

#include <cmath>
#include <limits>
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

// A rule returns its result and moves `pos` past what it consumed, or returns
// nothing and leaves `pos` alone. Only `ast`, `occur_leaf`, `leaf` and
// `term_group` recurse; what they keep on the stack per nesting level is a few
// trees, and the non-recursive rules stay out of line so that their locals
// never enlarge those frames.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<UserInputAst> parse_to_ast() {
    std::size_t pos = 0;
    detail::skip_ws(text_, pos);
    std::optional<UserInputAst> tree = ast(pos);
    if (too_deep_ || pos != text_.size()) return std::nullopt;
    return rewrite_ast(tree ? std::move(*tree) : UserInputAst::empty_query());
  }

 private:
  bool starts_with(std::size_t pos, std::string_view prefix) const noexcept {
    return text_.substr(pos, prefix.size()) == prefix;
  }

  char32_t peek(std::size_t pos) const noexcept { return char_at(text_, pos).c; }

  // WS* (boolean expression | single leaf) WS*. Both alternatives start with
  // the same `occur_leaf`, which consumes deterministically, so it is parsed
  // once: the boolean expression is taken when whitespace and at least one
  // operand follow it, and the single leaf otherwise.
  std::optional<UserInputAst> ast(std::size_t& pos) {
    std::size_t p = pos;
    detail::skip_ws(text_, p);
    std::optional<Occur> first_occur;
    std::optional<UserInputAst> first = occur_leaf(p, first_occur);
    if (!first) return std::nullopt;

    std::size_t q = p;
    std::vector<OperandItem> operands;
    if (detail::skip_ws1(text_, q)) {
      while (!too_deep_) {
        std::size_t r = q;
        std::optional<BinaryOperand> op;
        if (starts_with(r, "AND ")) {
          op = BinaryOperand::And;
          r += 4;
        } else if (starts_with(r, "OR ")) {
          op = BinaryOperand::Or;
          r += 3;
        }
        detail::skip_ws(text_, r);
        std::optional<Occur> occur;
        std::optional<UserInputAst> tree = occur_leaf(r, occur);
        if (!tree) break;
        detail::skip_ws(text_, r);
        operands.push_back({op, occur, std::move(*tree)});
        q = r;
      }
    }
    if (too_deep_) return std::nullopt;

    std::optional<UserInputAst> result;
    if (!operands.empty()) {
      // The first item carries no operator, so the grouping records no error.
      auto grouped = aggregate_binary_expressions(first_occur, std::move(*first), std::move(operands));
      quorvex::check_invariant(grouped.has_value(), "stops with a grouping error in a boolean expression");
      result = std::move(*grouped);
      p = q;
    } else if (first_occur == Occur::MustNot) {
      result = UserInputAst::unary(std::move(*first), Occur::MustNot);
    } else {
      result = std::move(first);
    }
    detail::skip_ws(text_, p);
    pos = p;
    return result;
  }

  // ["-" | "+"] leaf ["^" positive_float_number]. No whitespace may separate
  // the symbol from the leaf.
  std::optional<UserInputAst> occur_leaf(std::size_t& pos, std::optional<Occur>& occur) {
    std::size_t p = pos;
    occur.reset();
    if (p < text_.size() && text_[p] == '-') {
      occur = Occur::MustNot;
      ++p;
    } else if (p < text_.size() && text_[p] == '+') {
      occur = Occur::Must;
      ++p;
    }
    std::optional<UserInputAst> tree = leaf(p);
    if (!tree) {
      occur.reset();
      return std::nullopt;
    }
    if (p < text_.size() && text_[p] == '^') {
      std::size_t b = p + 1;
      if (const std::optional<double> factor = detail::positive_float_number(text_, b)) {
        p = b;
        if (std::fabs(*factor - 1.0) > std::numeric_limits<double>::epsilon()) {
          tree = UserInputAst(UserInputAst::Boost(std::move(*tree), *factor));
        }
      }
    }
    pos = p;
    return tree;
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
  std::optional<UserInputAst> leaf(std::size_t& pos) {
    const char32_t c = peek(pos);
    if (c == U'(') {
      if (!enter()) return std::nullopt;
      std::size_t p = pos + 1;
      std::optional<UserInputAst> inner = ast(p);
      --depth_;
      if (too_deep_) return std::nullopt;
      if (inner && p < text_.size() && text_[p] == ')') {
        pos = p + 1;
        return inner;
      }
    } else if (c == U'*') {
      const char32_t next = peek(pos + 1);
      if (next == END || next == U')' || is_grammar_whitespace(next)) {
        pos += 1;
        return UserInputAst(UserInputLeaf(UserInputLeaf::All{}));
      }
    } else if (c == U'N' && starts_with(pos, "NOT")) {
      std::size_t p = pos + 3;
      if (detail::skip_ws1(text_, p)) {
        if (!enter()) return std::nullopt;
        std::optional<UserInputAst> inner = leaf(p);
        --depth_;
        if (too_deep_) return std::nullopt;
        if (inner) {
          pos = p;
          return UserInputAst::unary(std::move(*inner), Occur::MustNot);
        }
      }
    }
    return literal(pos);
  }

  // [field_name] (range | set | exists | regex | term_or_phrase) | term_group.
  std::optional<UserInputAst> literal(std::size_t& pos) {
    std::size_t p = pos;
    std::optional<std::string> field = detail::field_name(text_, p);
    if (std::optional<UserInputLeaf> leaf = field_leaf(p, field.has_value())) {
      leaf->set_field(std::move(field));
      pos = p;
      return UserInputAst(std::move(*leaf));
    }
    // A term group starts with the same field name, which matches the same
    // way a second time.
    if (!field) return std::nullopt;
    return term_group(pos, p, std::move(*field));
  }

  // The choice after the optional field name. `Exists` needs a field name: when
  // its alternative is taken without one, the choice fails.
  __attribute__((noinline)) std::optional<UserInputLeaf> field_leaf(std::size_t& pos, bool has_field) {
    if (auto r = range(pos)) return r;
    if (auto s = set(pos)) return s;
    std::size_t p = pos;
    detail::skip_ws(text_, p);
    if (peek(p) == U'*') {
      const char32_t next = peek(p + 1);
      if (next == END || is_word_stop(next)) {
        if (!has_field) return std::nullopt;
        pos = p + 1;
        return UserInputLeaf(UserInputLeaf::Exists{});
      }
    }
    if (auto pattern = detail::regex_pattern(text_, pos)) {
      return UserInputLeaf(UserInputLeaf::Regex{std::nullopt, std::move(*pattern)});
    }
    return term_or_phrase(pos);
  }

  // field_name WS* "(" WS* ast ")"; `after_field` is where the field name,
  // already matched at `pos`, ends.
  std::optional<UserInputAst> term_group(std::size_t& pos, std::size_t after_field, std::string field) {
    std::size_t p = after_field;
    detail::skip_ws(text_, p);
    if (peek(p) != U'(') return std::nullopt;
    ++p;
    detail::skip_ws(text_, p);
    if (!enter()) return std::nullopt;
    std::optional<UserInputAst> inner = ast(p);
    --depth_;
    if (!inner || too_deep_ || peek(p) != U')') return std::nullopt;
    inner->set_default_field(field);
    pos = p + 1;
    return inner;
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
  __attribute__((noinline)) std::optional<UserInputLeaf> range(std::size_t& pos) {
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
        if (upper) return UserInputLeaf(UserInputLeaf::Range{std::nullopt, UserInputBound::unbounded(), bound});
        return UserInputLeaf(UserInputLeaf::Range{std::nullopt, bound, UserInputBound::unbounded()});
      }
    }

    p = pos;
    const char32_t open = peek(p);
    if (open != U'[' && open != U'{') return std::nullopt;
    ++p;
    detail::skip_ws(text_, p);
    const std::optional<std::string_view> low = bound_value(p);
    if (!low || !detail::skip_ws1(text_, p) || !starts_with(p, "TO")) return std::nullopt;
    p += 2;
    if (!detail::skip_ws1(text_, p)) return std::nullopt;
    const std::optional<std::string_view> high = bound_value(p);
    if (!high) return std::nullopt;
    detail::skip_ws(text_, p);
    const char32_t close = peek(p);
    if (close != U']' && close != U'}') return std::nullopt;
    pos = p + 1;
    const auto make = [](std::string_view value, bool inclusive) {
      if (value == "*") return UserInputBound::unbounded();
      return inclusive ? UserInputBound::inclusive(std::string(value)) : UserInputBound::exclusive(std::string(value));
    };
    return UserInputLeaf(UserInputLeaf::Range{std::nullopt, make(*low, open == U'['), make(*high, close == U']')});
  }

  // WS* "IN" WS+ "[" WS* [simple_term (WS+ simple_term)*] "]".
  __attribute__((noinline)) std::optional<UserInputLeaf> set(std::size_t& pos) {
    std::size_t p = pos;
    detail::skip_ws(text_, p);
    if (!starts_with(p, "IN")) return std::nullopt;
    p += 2;
    if (!detail::skip_ws1(text_, p) || peek(p) != U'[') return std::nullopt;
    ++p;
    detail::skip_ws(text_, p);
    std::vector<std::string> elements;
    if (auto first = detail::simple_term(text_, p)) {
      elements.push_back(std::move(first->second));
      while (true) {
        std::size_t q = p;
        if (!detail::skip_ws1(text_, q)) break;
        auto next = detail::simple_term(text_, q);
        if (!next) break;
        elements.push_back(std::move(next->second));
        p = q;
      }
    }
    if (peek(p) != U']') return std::nullopt;
    pos = p + 1;
    return UserInputLeaf(UserInputLeaf::Set{std::nullopt, std::move(elements)});
  }

  // simple_term ["*" | "~" digits+].
  __attribute__((noinline)) std::optional<UserInputLeaf> term_or_phrase(std::size_t& pos) {
    std::size_t p = pos;
    auto term = detail::simple_term(text_, p);
    if (!term) return std::nullopt;
    UserInputLiteral literal{std::nullopt, std::move(term->second), term->first, 0, false};
    if (peek(p) == U'*') {
      literal.prefix = true;
      ++p;
    } else if (auto slop = detail::slop_value(text_, p)) {
      literal.slop = *slop;
    }
    pos = p;
    return UserInputLeaf(std::move(literal));
  }

  std::string_view text_;
  std::uint32_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

quorvex::Result<UserInputAst, ParseFailure> parse_query(std::string_view query) {
  if (!quorvex::is_valid_utf8(query)) return quorvex::make_error(ParseFailure{});
  std::optional<UserInputAst> tree = Parser(query).parse_to_ast();
  if (!tree) return quorvex::make_error(ParseFailure{});
  return std::move(*tree);
}

}  // namespace tessary::query_grammar
