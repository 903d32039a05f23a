/*
 * Turns a syntax tree into text in two ways, both by recursion over its clause, boost and leaf
 * alternatives. One walk writes a notation for comparing strings in tests: it shows details such
 * as an absent occur and copies text without escaping it. The other writes query syntax, adding
 * the backslashes, quotes and parentheses the parser needs to read the tree back. In that second
 * walk a clause body prints its children as operands, and an operand that is itself a clause
 * prints its body inside parentheses, so the two helpers call each other down to the leaves.
 */
#include "ast_printer.h"

#include <fmt/format.h>

#include <string_view>

#include "tessary/query-grammar/char_classes.h"

namespace tessary::query_grammar::testing {

namespace {

std::string field_prefix(const std::optional<std::string>& field) { return field ? *field + ":" : ""; }

std::string bound(const UserInputBound& b) {
  switch (b.kind()) {
    case UserInputBound::Kind::Inclusive:
      return "incl:" + b.value();
    case UserInputBound::Kind::Exclusive:
      return "excl:" + b.value();
    case UserInputBound::Kind::Unbounded:
      return "unb";
  }
  // Each case above returns, so this line serves a kind that none of them names and keeps the
  // function from ending without a value.
  return "?";
}

std::string compact_leaf(const UserInputLeaf& leaf) {
  if (const auto* l = std::get_if<UserInputLeaf::Literal>(&leaf.value)) {
    std::string out = field_prefix(l->field_name);
    switch (l->delimiter) {
      case Delimiter::None:
        out += "<" + l->phrase + ">";
        break;
      case Delimiter::SingleQuotes:
        out += "'" + l->phrase + "'";
        break;
      case Delimiter::DoubleQuotes:
        out += "\"" + l->phrase + "\"";
        break;
    }
    // Slop 0 is left out. Slop and prefix are tested separately, so a literal that has both shows
    // both, as in "a b"~3*, while canonical_leaf writes just one of them.
    if (l->slop != 0) out += fmt::format("~{}", l->slop);
    if (l->prefix) out += "*";
    return out;
  }
  if (std::holds_alternative<UserInputLeaf::All>(leaf.value)) return "ALL";
  if (const auto* r = std::get_if<UserInputLeaf::Range>(&leaf.value)) {
    return field_prefix(r->field) + "RANGE(" + bound(r->lower) + "," + bound(r->upper) + ")";
  }
  if (const auto* s = std::get_if<UserInputLeaf::Set>(&leaf.value)) {
    std::string out = field_prefix(s->field) + "SET(";
    for (std::size_t i = 0; i < s->elements.size(); ++i) {
      if (i) out += '|';
      out += s->elements[i];
    }
    return out + ")";
  }
  if (const auto* e = std::get_if<UserInputLeaf::Exists>(&leaf.value)) return e->field + ":EXISTS";
  // The five alternatives tested above have returned, so a regex is expected here; std::get throws
  // std::bad_variant_access for anything else.
  const auto& x = std::get<UserInputLeaf::Regex>(leaf.value);
  return field_prefix(x.field) + "REGEX(" + x.pattern + ")";
}

// Backslash before every character of `text` that `needs` refuses.
template <class Needs>
std::string escaped(std::string_view text, Needs needs) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the UTF-8 sequence: 0xC3 is below 0xE0, so two bytes. The
    // text must be valid UTF-8, since the loop below reads the continuation bytes without checking
    // the length.
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = b;
    if (len > 1) {
      // Masks off the length bits of the lead byte, then shifts in six bits per continuation byte.
      // For C3 A9 the mask is 0xFF >> 3 = 0x1F, which leaves 3, and (3 << 6) | 0x29 gives 0xE9.
      c = b & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // The second argument tells the predicate whether this is the first character; both callers in
    // this file ignore it.
    if (needs(c, i == 0)) out += '\\';
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// Escapes the quote in use and the backslash, and leaves the other kind of quote bare: a"b in
// double quotes becomes "a\"b". Going byte by byte is enough, because the bytes of a multi-byte
// UTF-8 character are all 0x80 or above and cannot equal either one.
std::string quote_text(std::string_view text, char q) {
  std::string out(1, q);
  for (const char c : text) {
    if (c == q || c == '\\') out += '\\';
    out += c;
  }
  return out + q;
}

// An absent field gives an empty string, so callers can put the result in front without a test.
// The closing colon is added after the escaping and so stays bare, which is what makes it end the
// name.
std::string canonical_field(const std::optional<std::string>& field) {
  if (!field) return "";
  return escaped(*field, [](char32_t c, bool) { return is_field_special(c); }) + ":";
}

// The start-of-word test is applied at each position, not just the first, so a character refused
// only at the start gets a backslash further on as well. White space is escaped because a bare
// space would split the word in two.
std::string canonical_word(std::string_view text) {
  return escaped(text, [](char32_t c, bool) { return is_word_start_stop(c) || is_unicode_white_space(c); });
}

std::string canonical_bound_value(const UserInputBound& b) { return b.kind() == UserInputBound::Kind::Unbounded ? "*" : b.value(); }

std::string canonical_leaf(const UserInputLeaf& leaf) {
  if (const auto* l = std::get_if<UserInputLeaf::Literal>(&leaf.value)) {
    std::string out = canonical_field(l->field_name);
    switch (l->delimiter) {
      case Delimiter::None:
        out += canonical_word(l->phrase);
        break;
      case Delimiter::SingleQuotes:
        out += quote_text(l->phrase, '\'');
        break;
      case Delimiter::DoubleQuotes:
        out += quote_text(l->phrase, '"');
        break;
    }
    // The text carries either the star or the slop, never both, so a literal with both set loses
    // its slop here. TreeGenerator sets at most one of them.
    if (l->prefix) {
      out += "*";
    } else if (l->slop != 0) {
      out += fmt::format("~{}", l->slop);
    }
    return out;
  }
  if (std::holds_alternative<UserInputLeaf::All>(leaf.value)) return "*";
  if (const auto* r = std::get_if<UserInputLeaf::Range>(&leaf.value)) {
    using K = UserInputBound::Kind;
    std::string out = canonical_field(r->field);
    const K lo = r->lower.kind();
    const K hi = r->upper.kind();
    // The comparison form, unless a colon would end a field name there; the
    // bracket form cannot write a bound "*".
    const bool comparison = r->lower.value().find(':') == std::string::npos && r->upper.value().find(':') == std::string::npos;
    // An inclusive 10 with an open upper end becomes >=10. When both ends are open neither line
    // applies, and the bracket form below gives [* TO *].
    if (comparison && lo != K::Unbounded && hi == K::Unbounded) return out + (lo == K::Inclusive ? ">=" : ">") + r->lower.value();
    if (comparison && lo == K::Unbounded && hi != K::Unbounded) return out + (hi == K::Inclusive ? "<=" : "<") + r->upper.value();
    // Each side picks its own bracket, so inclusive 10 and exclusive 20 give [10 TO 20}. An
    // unbounded side takes the square one.
    return out + (lo == K::Exclusive ? "{" : "[") + canonical_bound_value(r->lower) + " TO " +
           canonical_bound_value(r->upper) + (hi == K::Exclusive ? "}" : "]");
  }
  if (const auto* s = std::get_if<UserInputLeaf::Set>(&leaf.value)) {
    std::string out = canonical_field(s->field) + "IN [";
    for (std::size_t i = 0; i < s->elements.size(); ++i) {
      if (i) out += ' ';
      // Elements are quoted without exception, so that empty ones and those with spaces or
      // brackets stay whole: a and b c give IN ["a" "b c"].
      out += quote_text(s->elements[i], '"');
    }
    return out + "]";
  }
  if (const auto* e = std::get_if<UserInputLeaf::Exists>(&leaf.value)) return canonical_field(e->field) + "*";
  const auto& x = std::get<UserInputLeaf::Regex>(leaf.value);
  std::string pattern;
  // A bare slash would end the regex early, so a/b is written a\/b. Backslashes already in the
  // pattern are copied as they are.
  for (const char c : x.pattern) pattern += c == '/' ? std::string("\\/") : std::string(1, c);
  return canonical_field(x.field) + "/" + pattern + "/";
}

// Declared ahead because canonical_operand and this function call each other.
std::string canonical_clause_body(const UserInputAst::Clause& clause);

// A tree as one operand: clauses in parentheses.
std::string canonical_operand(const UserInputAst& ast) {
  if (const auto* c = std::get_if<UserInputAst::Clause>(&ast.value)) return fmt::format("({})", canonical_clause_body(*c));
  // The parentheses are written even around a single leaf, as in (a)^1.5. Going through
  // canonical_query keeps a boosted clause from getting a second pair.
  if (const auto* b = std::get_if<UserInputAst::Boost>(&ast.value)) {
    return fmt::format("({})^{}", canonical_query(*b->ast), b->factor);
  }
  return canonical_leaf(*std::get<UserInputAst::Leaf>(ast.value).leaf);
}

std::string canonical_clause_body(const UserInputAst::Clause& clause) {
  // Both flags start false for fewer than two children, as an operator needs something on each
  // side. A lone negation therefore takes the prefix path and prints as -a.
  bool all_should = clause.children.size() > 1;
  bool all_must = clause.children.size() > 1;
  for (const ClauseChild& child : clause.children) {
    all_should = all_should && child.occur == Occur::Should;
    all_must = all_must && child.occur == Occur::Must;
  }
  std::string out;
  for (std::size_t i = 0; i < clause.children.size(); ++i) {
    const ClauseChild& child = clause.children[i];
    if (all_should || all_must) {
      if (i) out += all_should ? " OR " : " AND ";
      out += canonical_operand(child.ast);
      continue;
    }
    if (i) out += " ";
    if (child.occur == Occur::Must) out += "+";
    // Should and an absent occur both print bare on this path, so the text does not tell them
    // apart. TreeGenerator avoids such trees by using Should only when the whole clause has it.
    if (child.occur == Occur::MustNot) out += "-";
    out += canonical_operand(child.ast);
  }
  return out;
}

}  // namespace

// A clause prints its children in order inside brackets, and one without children gives "[]".
// Expected strings in the tests depend on this exact spacing and punctuation.
std::string compact(const UserInputAst& ast) {
  if (const auto* c = std::get_if<UserInputAst::Clause>(&ast.value)) {
    std::string out = "[";
    for (std::size_t i = 0; i < c->children.size(); ++i) {
      const ClauseChild& child = c->children[i];
      out += i ? ", (" : "(";
      out += child.occur ? std::string(occur_debug_name(*child.occur)) : "none";
      out += ", " + compact(child.ast) + ")";
    }
    return out + "]";
  }
  if (const auto* b = std::get_if<UserInputAst::Boost>(&ast.value)) {
    return "BOOST(" + compact(*b->ast) + "," + fmt::format("{}", b->factor) + ")";
  }
  return compact_leaf(*std::get<UserInputAst::Leaf>(ast.value).leaf);
}

// The outermost clause goes without parentheses: a OR b at the top, but (a OR b) when
// canonical_operand meets it inside another tree. A clause without children gives an empty query.
std::string canonical_query(const UserInputAst& ast) {
  if (const auto* c = std::get_if<UserInputAst::Clause>(&ast.value)) return canonical_clause_body(*c);
  return canonical_operand(ast);
}

}  // namespace tessary::query_grammar::testing
