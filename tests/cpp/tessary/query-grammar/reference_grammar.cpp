/*
 * Parses a query string into a UserInputAst by backtracking recursive descent. reference_parse
 * checks the UTF-8 and decodes it to code points, so a position in Grammar counts characters, not
 * bytes. Control goes down from parse_to_ast through ast, occur_leaf, boosted_leaf and leaf to
 * literal, and back into ast at a parenthesis. Text is turned back into UTF-8 as it leaves the
 * rules. A rule that fails returns an empty optional and its caller tries the next alternative, so
 * the order of alternatives decides the result. A query is accepted only if the whole input is
 * used up.
 */
#include "reference_grammar.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "src/common/utf8.h"
#include "tessary/query-grammar/aggregate.h"
#include "tessary/query-grammar/rewrite.h"

namespace tessary::query_grammar::testing {

namespace {

using P = std::size_t;
// Empty means the rule did not match. Otherwise `first` is the position just after the match,
// where the caller goes on reading.
template <class T>
using R = std::optional<std::pair<P, T>>;

const std::u32string GRAMMAR_WS = U" \t\n\r";
const std::u32string UNICODE_WS =
    U"\u0009\u000A\u000B\u000C\u000D\u0020\u0085\u00A0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007"
    U"\u2008\u2009\u200A\u2028\u2029\u202F\u205F\u3000";
// Of the whitespace only the plain space is listed, so a tab inside a field name is read as part
// of the name.
const std::u32string FIELD_SPECIALS = U" !\"'()*+:[\\]^`{}";
// Built from UNICODE_WS while the program starts up, so it must stay below it: constants in one
// source file are initialised in the order they are written. '*' and '~' are not stops, so a word
// swallows them.
const std::u32string WORD_STOPS = UNICODE_WS + U"\"'():[\\]^`{}";
// A '-' may stand inside a word but not open it: "a-b" is one word.
const std::u32string WORD_START_STOPS = WORD_STOPS + U"-";
// The backquote is barred only as the first character of a relaxed word; RELAXED_STOPS lets it
// through later on.
const std::u32string RELAXED_START_STOPS = UNICODE_WS + U"\"()[]`{}";
const std::u32string RELAXED_STOPS = UNICODE_WS + U"\"()[]{}";

bool in(const std::u32string& set, char32_t c) { return set.find(c) != std::u32string::npos; }

std::string utf8(std::u32string_view cps) {
  std::string out;
  for (const char32_t c : cps) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The input must already be valid UTF-8: the sequence length is taken from the lead byte alone and
// the following bytes are read without a bounds check.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // The mask drops the length bits of the lead byte. For C3 A9, len is 2, the mask is 0xFF >> 3
    // = 0x1F and c starts as 3; the next byte gives (3 << 6) | 0x29 = 0xE9.
    char32_t c = len == 1 ? b : b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += c;
    i += len;
  }
  return out;
}

struct Grammar {
  std::u32string s;

  // Past the end this yields a value that is no Unicode character, so comparing with a wanted
  // character needs no end check. Tests of the form "not in this set" would pass there, which is
  // why they are paired with end().
  char32_t at(P p) const { return p < s.size() ? s[p] : 0xFFFFFFFF; }
  bool end(P p) const { return p >= s.size(); }
  // p may equal s.size() but not exceed it, since compare throws for a start beyond the end. Rules
  // keep to this by stepping only over characters they have seen.
  R<bool> lit(P p, std::u32string_view t) const {
    if (s.compare(p, t.size(), t) == 0 && p + t.size() <= s.size()) return std::pair{p + t.size(), true};
    return std::nullopt;
  }

  P ws_star(P p) const {
    while (!end(p) && in(GRAMMAR_WS, s[p])) ++p;
    return p;
  }
  R<bool> ws_plus(P p) const {
    const P q = ws_star(p);
    if (q == p) return std::nullopt;
    return std::pair{q, true};
  }
  P digits(P p) const {
    while (!end(p) && s[p] >= U'0' && s[p] <= U'9') ++p;
    return p;
  }
  // digits+ ["." digits+]
  R<std::u32string> decimal(P p) const {
    P q = digits(p);
    if (q == p) return std::nullopt;
    if (at(q) == U'.') {
      const P f = digits(q + 1);
      // The dot is taken only with a digit after it: "1.5" is read whole, while "1." yields "1"
      // and leaves the dot unread.
      if (f > q + 1) q = f;
    }
    return std::pair{q, s.substr(p, q - p)};
  }

  // parse_to_ast: WS* [ast] end of input
  std::optional<UserInputAst> parse_to_ast() const {
    P p = ws_star(0);
    std::optional<UserInputAst> tree;
    // When ast fails, p stays behind the leading whitespace. Blank input is then at its end and
    // becomes the empty query, while anything else fails the end check below.
    if (auto a = ast(p)) {
      p = a->first;
      tree = std::move(a->second);
    }
    if (!end(p)) return std::nullopt;
    return rewrite_ast(tree ? std::move(*tree) : UserInputAst::empty_query());
  }

  // ast: WS* (boolean expression | single leaf) WS*
  R<UserInputAst> ast(P p) const {
    p = ws_star(p);
    // The longer form must be tried first: single_leaf would also match the start of "a b" and
    // leave "b" unread.
    R<UserInputAst> r = boolean_expression(p);
    if (!r) r = single_leaf(p);
    if (!r) return std::nullopt;
    r->first = ws_star(r->first);
    return r;
  }

  R<UserInputAst> boolean_expression(P p) const {
    auto first = occur_leaf(p);
    if (!first) return std::nullopt;
    // Whitespace is required only after the first leaf. Later operands may touch, so `a "b""c"`
    // gives three items.
    auto w = ws_plus(first->first);
    if (!w) return std::nullopt;
    P q = w->first;
    std::vector<OperandItem> items = {{std::nullopt, first->second.first, std::move(first->second.second)}};
    while (auto item = operand_leaf(q)) {
      q = item->first;
      items.push_back(std::move(item->second));
    }
    // With one item there is nothing to combine, as for "a " with a trailing space, and ast falls
    // back to single_leaf.
    if (items.size() == 1) return std::nullopt;
    auto tree = aggregate_binary_expressions(items);
    // A list of operands that cannot be grouped fails the whole rule, not just its last item.
    if (!tree) return std::nullopt;
    return std::pair{q, std::move(*tree)};
  }

  R<UserInputAst> single_leaf(P p) const {
    auto first = occur_leaf(p);
    if (!first) return std::nullopt;
    auto& [occur, tree] = first->second;
    // Only the minus sign survives on a lone leaf: "-a" becomes a clause with one MustNot child,
    // while "+a" becomes plain a.
    if (occur == Occur::MustNot) return std::pair{first->first, UserInputAst::unary(std::move(tree), Occur::MustNot)};
    return std::pair{first->first, std::move(tree)};
  }

  // operand_leaf: [binary_operand] WS* occur_leaf WS*
  R<OperandItem> operand_leaf(P p) const {
    std::optional<BinaryOperand> op;
    if (auto b = binary_operand(p)) {
      p = b->first;
      op = b->second;
    }
    p = ws_star(p);
    auto o = occur_leaf(p);
    // An operator with no leaf behind it fails the item, and since p is a local copy the caller's
    // position is still in front of the operator.
    if (!o) return std::nullopt;
    return std::pair{ws_star(o->first), OperandItem{op, o->second.first, std::move(o->second.second)}};
  }

  R<BinaryOperand> binary_operand(P p) const {
    // The trailing space is part of the operator, so "ANDY" is not taken for one. A tab after AND
    // does not match either.
    if (auto a = lit(p, U"AND ")) return std::pair{a->first, BinaryOperand::And};
    if (auto o = lit(p, U"OR ")) return std::pair{o->first, BinaryOperand::Or};
    return std::nullopt;
  }

  // occur_leaf: [occur_symbol] boosted_leaf
  R<std::pair<std::optional<Occur>, UserInputAst>> occur_leaf(P p) const {
    std::optional<Occur> occur;
    if (at(p) == U'-') {
      occur = Occur::MustNot;
      ++p;
    } else if (at(p) == U'+') {
      occur = Occur::Must;
      ++p;
    }
    auto b = boosted_leaf(p);
    if (!b) return std::nullopt;
    return std::pair{b->first, std::pair{occur, std::move(b->second)}};
  }

  // boosted_leaf: leaf [boost]
  R<UserInputAst> boosted_leaf(P p) const {
    auto l = leaf(p);
    if (!l) return std::nullopt;
    if (auto b = boost(l->first)) {
      const double factor = b->second;
      // A factor that differs from 1 by no more than the double epsilon adds no Boost node, but
      // its text is still consumed: "a^1.0" gives the same tree as "a".
      if (std::fabs(factor - 1.0) > 2.220446049250313e-16) {
        return std::pair{b->first, UserInputAst(UserInputAst::Boost(std::move(l->second), factor))};
      }
      return std::pair{b->first, std::move(l->second)};
    }
    return l;
  }

  R<double> boost(P p) const {
    if (at(p) != U'^') return std::nullopt;
    // decimal takes no sign or exponent, so "a^-2" has no boost, and "a^2e3" has boost 2 with "e3"
    // left unread.
    auto n = decimal(p + 1);
    if (!n) return std::nullopt;
    const std::string text = utf8(n->second);
    return std::pair{n->first, std::strtod(text.c_str(), nullptr)};
  }

  // leaf: "(" ast ")" | "*" followed by (WS | ")" | end) | "NOT" WS+ leaf | literal
  R<UserInputAst> leaf(P p) const {
    if (at(p) == U'(') {
      // The initializer's `a` holds the position before the closing parenthesis. "()" fails
      // because ast needs at least one leaf.
      if (auto a = ast(p + 1); a && at(a->first) == U')') return std::pair{a->first + 1, std::move(a->second)};
    }
    // The lookahead keeps a star that begins a longer word, such as "*abc", out of this branch;
    // literal reads it instead.
    if (at(p) == U'*' && (end(p + 1) || at(p + 1) == U')' || in(GRAMMAR_WS, at(p + 1)))) {
      return std::pair{p + 1, UserInputAst(UserInputLeaf(UserInputLeaf::All{}))};
    }
    if (auto n = lit(p, U"NOT")) {
      // Without whitespace and a leaf behind it, NOT falls through to literal. "NOTE" is then a
      // word and "NOT:a" is a term in the field NOT, while a bare "NOT" is refused by word().
      if (auto w = ws_plus(n->first)) {
        if (auto l = leaf(w->first)) {
          return std::pair{l->first, UserInputAst::unary(std::move(l->second), Occur::MustNot)};
        }
      }
    }
    return literal(p);
  }

  // literal: [field_name] (range | set | exists | regex | term_or_phrase) | term_group
  R<UserInputAst> literal(P p) const {
    // For "title:(a b)" literal_first reads the name but finds no value at the parenthesis, so
    // term_group starts again from p and reads the name a second time.
    if (auto first = literal_first(p)) return first;
    return term_group(p);
  }

  R<UserInputAst> literal_first(P p) const {
    std::optional<std::string> field;
    if (auto f = field_name(p)) {
      p = f->first;
      field = std::move(f->second);
    }
    // The order matters, because a word can also start with '*' or '/': exists and regex must get
    // their chance before term_or_phrase.
    R<UserInputLeaf> choice = range(p);
    if (!choice) choice = set(p);
    if (!choice) {
      choice = exists(p);
      // Fails at once rather than going on to term_or_phrase, which would accept the star as a
      // word. It also keeps set_field below from being called on an exists leaf without a name,
      // which throws.
      if (choice && !field) return std::nullopt;
    }
    if (!choice) choice = regex(p);
    if (!choice) choice = term_or_phrase(p);
    if (!choice) return std::nullopt;
    choice->second.set_field(std::move(field));
    return std::pair{choice->first, UserInputAst(std::move(choice->second))};
  }

  // term_group: field_name WS* "(" WS* ast ")"
  R<UserInputAst> term_group(P p) const {
    auto f = field_name(p);
    if (!f) return std::nullopt;
    P q = ws_star(f->first);
    if (at(q) != U'(') return std::nullopt;
    auto a = ast(ws_star(q + 1));
    if (!a || at(a->first) != U')') return std::nullopt;
    // Only leaves without a field of their own take the name: in "title:(a body:b)", a gets title
    // and b keeps body.
    a->second.set_default_field(f->second);
    return std::pair{a->first + 1, std::move(a->second)};
  }

  // field_name: first-char rest-char* WS* ":" WS*
  R<std::string> field_name(P p) const {
    std::u32string name;
    // A backslash can open a name only if it escapes a special character. Later in the name a
    // backslash before an ordinary character is kept as it is.
    if (at(p) == U'\\' && !end(p + 1) && in(FIELD_SPECIALS, at(p + 1))) {
      name += at(p + 1);
      p += 2;
    } else if (!end(p) && !in(FIELD_SPECIALS, at(p)) && at(p) != U'-') {
      name += at(p);
      p += 1;
    } else {
      return std::nullopt;
    }
    while (!end(p)) {
      if (!in(FIELD_SPECIALS, at(p))) {
        name += at(p);
        p += 1;
      } else if (at(p) == U'\\' && !end(p + 1) && in(FIELD_SPECIALS, at(p + 1))) {
        name += at(p + 1);
        p += 2;
      } else if (at(p) == U'\\' && !(!end(p + 1) && in(FIELD_SPECIALS, at(p + 1)))) {
        name += U'\\';
        p += 1;
      } else {
        break;
      }
    }
    p = ws_star(p);
    // The colon is what makes this a field. For "hello world" the name loop stops at the space, no
    // colon follows, and the text is left to the term rules.
    if (at(p) != U':') return std::nullopt;
    return std::pair{ws_star(p + 1), utf8(name)};
  }

  // range: WS* comparison WS* bound | ("[" | "{") WS* bound WS+ "TO" WS+ bound WS* ("]" | "}")
  R<UserInputLeaf> range(P p) const {
    if (auto c = comparison_range(p)) return c;
    const char32_t open = at(p);
    if (open != U'[' && open != U'{') return std::nullopt;
    auto lo = bound_value(ws_star(p + 1));
    if (!lo) return std::nullopt;
    auto w1 = ws_plus(lo->first);
    if (!w1) return std::nullopt;
    auto to = lit(w1->first, U"TO");
    if (!to) return std::nullopt;
    auto w2 = ws_plus(to->first);
    if (!w2) return std::nullopt;
    auto hi = bound_value(w2->first);
    if (!hi) return std::nullopt;
    const P q = ws_star(hi->first);
    const char32_t close = at(q);
    if (close != U']' && close != U'}') return std::nullopt;
    // The bracket sets whether a bound is inclusive, each side on its own, so "[1 TO 5}" includes
    // 1 and excludes 5. A bound of just "*" is unbounded under either bracket.
    const auto make = [](const std::string& v, bool inclusive) {
      if (v == "*") return UserInputBound::unbounded();
      return inclusive ? UserInputBound::inclusive(v) : UserInputBound::exclusive(v);
    };
    return std::pair{q + 1, UserInputLeaf(UserInputLeaf::Range{std::nullopt, make(lo->second, open == U'['),
                                                               make(hi->second, close == U']')})};
  }

  R<UserInputLeaf> comparison_range(P p) const {
    p = ws_star(p);
    struct Op {
      std::u32string_view text;
      bool lower;
      bool inclusive;
    };
    // The two-character operators come first: otherwise ">=5" would match ">" and take "=5" as its
    // bound.
    static constexpr Op OPS[] = {{U">=", true, true}, {U"<=", false, true}, {U">", true, false}, {U"<", false, false}};
    for (const Op& op : OPS) {
      auto m = lit(p, op.text);
      if (!m) continue;
      auto v = bound_value(ws_star(m->first));
      // An operator without a bound ends the search, as no later entry could match better.
      if (!v) return std::nullopt;
      UserInputBound b = op.inclusive ? UserInputBound::inclusive(v->second) : UserInputBound::exclusive(v->second);
      UserInputLeaf::Range r{std::nullopt, UserInputBound::unbounded(), UserInputBound::unbounded()};
      (op.lower ? r.lower : r.upper) = std::move(b);
      return std::pair{v->first, UserInputLeaf(std::move(r))};
    }
    return std::nullopt;
  }

  // bound value: negative_number | relaxed_word | "*"
  R<std::string> bound_value(P p) const {
    // Tried before relaxed_word, and the first match is final: "-5abc" yields "-5" and leaves
    // "abc" for the caller to deal with.
    if (auto n = negative_number(p)) return n;
    if (auto w = relaxed_word(p)) return w;
    if (at(p) == U'*') return std::pair{p + 1, std::string("*")};
    return std::nullopt;
  }

  // set: WS* "IN" WS+ "[" WS* [simple_term (WS+ simple_term)*] "]"
  R<UserInputLeaf> set(P p) const {
    auto i = lit(ws_star(p), U"IN");
    if (!i) return std::nullopt;
    auto w = ws_plus(i->first);
    if (!w || at(w->first) != U'[') return std::nullopt;
    P q = ws_star(w->first + 1);
    std::vector<std::string> elements;
    if (auto t = simple_term(q)) {
      q = t->first;
      elements.push_back(t->second.second);
      while (true) {
        auto sep = ws_plus(q);
        if (!sep) break;
        auto next = simple_term(sep->first);
        // q moves only when a separator and a term both match. In "IN [a ]" it therefore stays
        // before the space and the bracket check fails, though "IN [ a]" and "IN [ ]" are
        // accepted.
        if (!next) break;
        q = next->first;
        elements.push_back(next->second.second);
      }
    }
    if (at(q) != U']') return std::nullopt;
    return std::pair{q + 1, UserInputLeaf(UserInputLeaf::Set{std::nullopt, std::move(elements)})};
  }

  // exists: WS* "*" followed by (Unicode whitespace | a word stop | end)
  R<UserInputLeaf> exists(P p) const {
    p = ws_star(p);
    if (at(p) != U'*') return std::nullopt;
    if (!(end(p + 1) || in(UNICODE_WS, at(p + 1)) || in(WORD_STOPS, at(p + 1)))) return std::nullopt;
    return std::pair{p + 1, UserInputLeaf(UserInputLeaf::Exists{})};
  }

  // regex: "/" (("\/" | any character but "/") one or more) "/" followed by (WS | ")" | end)
  R<UserInputLeaf> regex(P p) const {
    if (at(p) != U'/') return std::nullopt;
    P q = p + 1;
    std::u32string pattern;
    while (true) {
      // Must be tested before the plain character, or the slash of "\/" would end the pattern.
      // Other backslashes stay in the pattern, so "\d" arrives unchanged.
      if (lit(q, U"\\/")) {
        pattern += U'/';
        q += 2;
      } else if (!end(q) && at(q) != U'/') {
        pattern += at(q);
        q += 1;
      } else {
        break;
      }
    }
    if (pattern.empty() || at(q) != U'/') return std::nullopt;
    // With other text behind the closing slash this is no regex: "/a/b" goes on to term_or_phrase
    // and becomes a word.
    if (!(end(q + 1) || at(q + 1) == U')' || in(GRAMMAR_WS, at(q + 1)))) return std::nullopt;
    return std::pair{q + 1, UserInputLeaf(UserInputLeaf::Regex{std::nullopt, utf8(pattern)})};
  }

  // term_or_phrase: simple_term [slop_or_prefix_val]
  R<UserInputLeaf> term_or_phrase(P p) const {
    auto t = simple_term(p);
    if (!t) return std::nullopt;
    UserInputLiteral literal{std::nullopt, t->second.second, t->second.first, 0, false};
    P q = t->first;
    // Reached after a quoted term or a negative number. A plain word ends at a stop character or
    // the end, and neither '*' nor '~' is a stop.
    if (at(q) == U'*') {
      literal.prefix = true;
      q += 1;
    } else if (at(q) == U'~') {
      const P d = digits(q + 1);
      if (d > q + 1) {
        const std::string text = utf8(s.substr(q + 1, d - q - 1));
        // Drops leading zeros but keeps the last digit: "007" gives "7", and for "000" the search
        // finds nothing, so size - 1 wins and "0" is left.
        const std::string trimmed = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
        // Checks the uint32 range before converting; at ten digits each, text order equals number
        // order. A slop that is too large is not consumed, so q stays before the '~'.
        if (trimmed.size() < 10 || (trimmed.size() == 10 && trimmed <= "4294967295")) {
          literal.slop = static_cast<std::uint32_t>(std::stoull(trimmed));
          q = d;
        }
      }
    }
    return std::pair{q, UserInputLeaf(std::move(literal))};
  }

  // simple_term: negative_number | single-quoted | double-quoted | word
  R<std::pair<Delimiter, std::string>> simple_term(P p) const {
    if (auto n = negative_number(p)) return std::pair{n->first, std::pair{Delimiter::None, n->second}};
    if (auto q = quoted(p, U'\'')) return std::pair{q->first, std::pair{Delimiter::SingleQuotes, q->second}};
    if (auto q = quoted(p, U'"')) return std::pair{q->first, std::pair{Delimiter::DoubleQuotes, q->second}};
    if (auto w = word(p)) return std::pair{w->first, std::pair{Delimiter::None, w->second}};
    return std::nullopt;
  }

  R<std::string> quoted(P p, char32_t q) const {
    if (at(p) != q) return std::nullopt;
    ++p;
    std::u32string text;
    while (true) {
      // A backslash makes any next character literal and is itself dropped, so `"a\"b"` holds a"b.
      // As the last character of the input it has nothing to escape, and the closing quote is then
      // missing.
      if (at(p) == U'\\' && !end(p + 1)) {
        text += at(p + 1);
        p += 2;
      } else if (!end(p) && at(p) != q) {
        text += at(p);
        p += 1;
      } else {
        break;
      }
    }
    if (at(p) != q) return std::nullopt;
    return std::pair{p + 1, utf8(text)};
  }

  // word: word-first word-rest*, then the check
  R<std::string> word(P p) const {
    const P start = p;
    const auto one = [&](const std::u32string& stops) {
      // Backslash and next character are taken as a pair, so an escaped stop does not end the word
      // and raw never ends in an unpaired backslash.
      if (at(p) == U'\\' && !end(p + 1)) {
        p += 2;
        return true;
      }
      if (!end(p) && !in(stops, at(p))) {
        p += 1;
        return true;
      }
      return false;
    };
    if (!one(WORD_START_STOPS)) return std::nullopt;
    while (one(WORD_STOPS)) {
    }
    const std::u32string raw = s.substr(start, p - start);
    // Only the exact, unescaped word is reserved; "ANDY" and "and" pass.
    if (raw == U"AND" || raw == U"OR" || raw == U"NOT" || raw == U"IN") return std::nullopt;
    if (raw.find(U'\\') == std::u32string::npos) return std::pair{p, utf8(raw)};
    return std::pair{p, utf8(interpret(raw))};
  }

  static std::u32string interpret(const std::u32string& raw) {
    std::u32string out;
    bool escape = false;
    for (const char32_t c : raw) {
      if (escape) {
        if (!(in(UNICODE_WS, c) || in(WORD_START_STOPS, c))) out += U'\\';
        out += c;
        escape = false;
      } else if (c == U'\\') {
        escape = true;
      } else {
        out += c;
      }
    }
    return out;
  }

  // relaxed_word
  R<std::string> relaxed_word(P p) const {
    // No escapes here, and ':' is allowed, so "10:30" can be a bound though it cannot be a word.
    if (end(p) || in(RELAXED_START_STOPS, at(p))) return std::nullopt;
    P q = p + 1;
    while (!end(q) && !in(RELAXED_STOPS, at(q))) ++q;
    return std::pair{q, utf8(s.substr(p, q - p))};
  }

  // negative_number: "-" digits+ ["." digits+]
  R<std::string> negative_number(P p) const {
    if (at(p) != U'-') return std::nullopt;
    auto d = decimal(p + 1);
    if (!d) return std::nullopt;
    return std::pair{d->first, std::string(1, '-').append(utf8(d->second))};
  }
};

}  // namespace

std::optional<UserInputAst> reference_parse(std::string_view query) {
  // Must come before decode, which relies on complete sequences.
  if (!quorvex::is_valid_utf8(query)) return std::nullopt;
  return Grammar{decode(query)}.parse_to_ast();
}

}  // namespace tessary::query_grammar::testing
