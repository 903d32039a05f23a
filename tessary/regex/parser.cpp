/*
 * Parses a UTF-8 regex pattern into a `Hir` tree. The free function `parse` decodes the pattern
 * into code points and hands them to a `Parser`, which moves `pos_` forward over them. Open groups
 * live on an explicit stack of frames, while nested character classes recurse. Items collect in
 * the current frame, repetition operators wrap the last item, and closing a group folds its frame
 * into one item of the enclosing frame. `flags_` is consulted as each item is read, so a flag
 * change affects only what follows it. The first error ends the parse.
 */
#include "tessary/regex/parser.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tessary::regex {
namespace {

constexpr std::uint32_t MAX_SCALAR = 0x10FFFF;

// The inline flags in force at the current position. They are copied freely: a group keeps the
// outer values and puts them back when it closes.
struct Flags {
  bool case_insensitive = false;  // i
  bool multi_line = false;        // m
  bool dot_matches_new_line = false;  // s
  bool ignore_whitespace = false;     // x
  bool swap_greed = false;            // U
  bool unicode = true;                // u
};

// ICU hands out the ranges sorted and disjoint, as `Hir` requires. An empty set gives a class
// without ranges, which the compiler turns into an instruction that matches nothing. With
// `unicode` off the result is a byte class, which the compiler refuses.
Hir make_class(const icu::UnicodeSet& set, bool unicode) {
  Hir h;
  h.kind = unicode ? Hir::Kind::Class : Hir::Kind::ByteClass;
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    h.ranges.push_back(ClassRange{static_cast<std::uint32_t>(set.getRangeStart(i)),
                                  static_cast<std::uint32_t>(set.getRangeEnd(i))});
  }
  return h;
}

// `c` must be a Unicode scalar value, since the macro checks nothing. Four bytes hold the longest
// UTF-8 form; U+00E9 becomes the two bytes C3 A9.
Hir make_literal(std::uint32_t c) {
  Hir h;
  h.kind = Hir::Kind::Literal;
  std::uint8_t buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  h.bytes.assign(buf, buf + n);
  return h;
}

bool is_hex(std::uint32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Precondition: `is_hex(c)`. 'b' gives 1 + 10 = 11.
std::uint32_t hex_value(std::uint32_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool is_alnum(std::uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_space(std::uint32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// What an escape or class atom stands for: one character or a set.
struct Atom {
  // When present, `set` is unused. When absent, `set` is the value, even if it is empty.
  std::optional<std::uint32_t> ch;
  icu::UnicodeSet set;
};

// Good for one parse: `pos_`, `flags_` and `names_` are not reset.
class Parser {
 public:
  explicit Parser(std::u32string pattern) : p_(std::move(pattern)) {}

  Result<Hir> parse();

 private:
  // A group being read. `alternatives` holds the branches already ended by '|', `concat` the items
  // of the branch in progress, and `saved` the flags to restore at ')'. The innermost frame is
  // kept in `parse`'s `cur`, its ancestors in `frames`.
  struct Frame {
    Flags saved;
    std::vector<Hir> alternatives;
    std::vector<Hir> concat;
    bool capture = false;
  };

  [[nodiscard]] bool eof() const { return pos_ >= p_.size(); }
  // Past the end this returns a value that no character has and that fails the digit and hex
  // tests, so most callers can compare without checking `eof` first.
  [[nodiscard]] std::uint32_t peek(std::size_t ahead = 0) const {
    return pos_ + ahead < p_.size() ? static_cast<std::uint32_t>(p_[pos_ + ahead]) : 0xFFFFFFFFu;
  }
  // The offset counts code points, not bytes. The pattern é( reports its unclosed group at offset
  // 2, although it is three bytes long.
  [[nodiscard]] Error err(std::string_view what) const {
    return Error::syntax(fmt::format("regex parse error: {} (at offset {})", what, pos_));
  }

  void skip_whitespace();
  Result<void> open_group(std::vector<Frame>& frames, Frame& cur);
  Result<void> apply_flags(Flags& flags, bool& scoped);
  Result<void> repetition(Frame& cur, std::uint32_t min, std::optional<std::uint32_t> max);
  Result<bool> counted_repetition(Frame& cur);
  Result<Atom> escape(bool in_class);
  Result<icu::UnicodeSet> property(bool negated);
  Result<icu::UnicodeSet> klass(std::uint32_t depth);
  Result<std::optional<icu::UnicodeSet>> ascii_class();
  Hir finish_concat(std::vector<Hir>& concat);
  Hir finish_alternation(Frame& frame);
  Hir literal_or_case_class(std::uint32_t c) const;
  void case_fold(icu::UnicodeSet& set) const;

  std::u32string p_;
  std::size_t pos_ = 0;
  Flags flags_;
  // Group names seen so far. They serve only to detect duplicates and do not reach the tree.
  std::vector<std::u32string> names_;
};

// A pattern that ICU rejects yields an empty set, not an error. `property` therefore builds its
// set itself, as a bad name there must be reported.
icu::UnicodeSet from_pattern(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8(pattern), status);
  if (U_FAILURE(status)) set.clear();
  return set;
}

// The sets are built on first use and shared by all later calls, so a caller must copy one before
// changing it. Anything other than 'd' or 's' selects the word set.
const icu::UnicodeSet& perl_set(std::uint32_t which) {
  static const icu::UnicodeSet digit = from_pattern("[\\p{Nd}]");
  static const icu::UnicodeSet space = from_pattern("[\\p{White_Space}]");
  static const icu::UnicodeSet word = from_pattern("[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]");
  if (which == 'd') return digit;
  if (which == 's') return space;
  return word;
}

void Parser::case_fold(icu::UnicodeSet& set) const {
  if (!flags_.case_insensitive) return;
  // For 'k' this adds 'K' and the Kelvin sign U+212A. It can also add multi-character strings,
  // which ranges cannot express, so those are removed afterwards.
  set.closeOver(USET_CASE_INSENSITIVE);
  set.removeAllStrings();
}

// Keeps a plain literal when folding adds nothing: under `i`, '1' stays a literal while 'a'
// becomes a class of 'A' and 'a'.
Hir Parser::literal_or_case_class(std::uint32_t c) const {
  if (flags_.case_insensitive) {
    icu::UnicodeSet set(static_cast<UChar32>(c), static_cast<UChar32>(c));
    case_fold(set);
    if (flags_.unicode) {
      if (set.size() > 1) return make_class(set, true);
    } else {
      // Without Unicode, only ASCII letters fold; the class is a byte class.
      icu::UnicodeSet ascii(static_cast<UChar32>(c), static_cast<UChar32>(c));
      for (int32_t i = 0; i < set.getRangeCount(); ++i) {
        for (UChar32 x = set.getRangeStart(i); x <= set.getRangeEnd(i); ++x) {
          if (x < 0x80) ascii.add(x);
        }
      }
      if (ascii.size() > 1) return make_class(ascii, false);
    }
  }
  return make_literal(c);
}

// Under `x`, drops blanks and comments. A comment stops before its newline, which the next turn of
// the loop consumes as a blank. A literal space or '#' then has to be written with a backslash.
void Parser::skip_whitespace() {
  if (!flags_.ignore_whitespace) return;
  while (!eof()) {
    if (is_space(peek())) {
      ++pos_;
    } else if (peek() == '#') {
      while (!eof() && peek() != '\n') ++pos_;
    } else {
      break;
    }
  }
}

// No items give an `Empty` node and a single item is returned unwrapped, so a `Concat` has at
// least two children. Its depth is that of the deepest child, as concatenation itself adds no
// nesting.
Hir Parser::finish_concat(std::vector<Hir>& concat) {
  Hir h;
  if (concat.size() == 1) {
    h = std::move(concat.front());
  } else if (!concat.empty()) {
    h.kind = Hir::Kind::Concat;
    for (const Hir& c : concat) h.depth = std::max(h.depth, c.depth);
    h.subs = std::move(concat);
  }
  // Needed even after a move: in the one-item case the vector still holds the moved-from element,
  // which would otherwise become part of the next branch.
  concat.clear();
  return h;
}

// The branch in progress is always the last one, possibly empty: a| has the branches a and
// `Empty`. Without any '|' no `Alternation` node is made.
Hir Parser::finish_alternation(Frame& frame) {
  Hir last = finish_concat(frame.concat);
  if (frame.alternatives.empty()) return last;
  frame.alternatives.push_back(std::move(last));
  Hir h;
  h.kind = Hir::Kind::Alternation;
  for (const Hir& c : frame.alternatives) h.depth = std::max(h.depth, c.depth);
  h.subs = std::move(frame.alternatives);
  frame.alternatives.clear();
  return h;
}

// Reads the letters after "(?" up to ')' or ':' and changes only the caller's copy. In (?i-s:x)
// `i` is switched on and `s` off, and `scoped` is set because the list ended with ':'.
Result<void> Parser::apply_flags(Flags& flags, bool& scoped) {
  bool negate = false;
  bool any = false;
  while (true) {
    if (eof()) return quorvex::make_error(err("unclosed flag group"));
    const std::uint32_t c = peek();
    ++pos_;
    if (c == ')' || c == ':') {
      if (!any) return quorvex::make_error(err("empty flag group"));
      if (negate && !any) return quorvex::make_error(err("dangling flag negation"));
      scoped = c == ':';
      return {};
    }
    if (c == '-') {
      if (negate) return quorvex::make_error(err("repeated flag negation"));
      negate = true;
      continue;
    }
    bool* flag = nullptr;
    switch (c) {
      case 'i': flag = &flags.case_insensitive; break;
      case 'm': flag = &flags.multi_line; break;
      case 's': flag = &flags.dot_matches_new_line; break;
      case 'x': flag = &flags.ignore_whitespace; break;
      case 'U': flag = &flags.swap_greed; break;
      case 'u': flag = &flags.unicode; break;
      default: return quorvex::make_error(err("unrecognized flag"));
    }
    *flag = !negate;
    any = true;
  }
}

// Either starts a new frame or, for (?flags), changes the flags in place and returns without one.
// A group captures unless it starts with "?:" or with flags and a colon. The enclosing frame moves
// onto the stack only after the header has been read without error.
Result<void> Parser::open_group(std::vector<Frame>& frames, Frame& cur) {
  // At '(' (consumed).
  Frame next;
  next.capture = true;
  Flags inner = flags_;
  if (peek() == '?') {
    ++pos_;
    const std::uint32_t c = peek();
    if (c == ':') {
      ++pos_;
      next.capture = false;
    } else if (c == 'P' || c == '<') {
      if (c == 'P') {
        ++pos_;
        if (peek() != '<') return quorvex::make_error(err("invalid group name"));
      }
      // The position is at '<' here, so the next character tells a look-behind such as (?<=x) from
      // a group name.
      if (peek(1) == '=' || peek(1) == '!') {
        return quorvex::make_error(err("look-around, including look-ahead and look-behind, is not supported"));
      }
      ++pos_;  // '<'
      const std::size_t start = pos_;
      while (!eof() && peek() != '>') {
        const std::uint32_t n = peek();
        // ASCII letters, digits and underscores, but no leading digit: a1 passes, 1a fails.
        const bool ok = n == '_' || (n < 0x80 && is_alnum(n) && !(pos_ == start && n >= '0' && n <= '9'));
        if (!ok) return quorvex::make_error(err("invalid capture group name"));
        ++pos_;
      }
      if (eof() || pos_ == start) return quorvex::make_error(err("invalid capture group name"));
      std::u32string name = p_.substr(start, pos_ - start);
      ++pos_;  // '>'
      if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
        return quorvex::make_error(err("duplicate capture group name"));
      }
      names_.push_back(std::move(name));
    } else if (c == '=' || c == '!') {
      return quorvex::make_error(err("look-around, including look-ahead and look-behind, is not supported"));
    } else {
      bool scoped = false;
      TRY(apply_flags(inner, scoped));
      if (!scoped) {
        // (?flags): the rest of the current group.
        flags_ = inner;
        return {};
      }
      next.capture = false;
    }
  }
  // `frames` has one entry per group already open, so this is the depth that the new group would
  // have.
  if (frames.size() + 1 > NEST_LIMIT) {
    return quorvex::make_error(err(fmt::format("exceed the maximum nesting depth {}", NEST_LIMIT)));
  }
  // The outer flags must be stored before `inner` replaces them; otherwise ')' would leave the
  // group's flags in force.
  next.saved = flags_;
  flags_ = inner;
  frames.push_back(std::move(cur));
  cur = std::move(next);
  return {};
}

// Replaces the last item of the branch by a repetition around it, so in ab* only b repeats.
// Stacked operators nest, as in a{2}{3}. With no item in the branch, as at the start or right
// after '|', it is an error.
Result<void> Parser::repetition(Frame& cur, std::uint32_t min, std::optional<std::uint32_t> max) {
  if (cur.concat.empty()) return quorvex::make_error(err("repetition operator missing expression"));
  bool lazy = false;
  if (peek() == '?') {
    ++pos_;
    lazy = true;
  }
  Hir& last = cur.concat.back();
  // Each stacked operator deepens the tree by one level without opening a group, so the limit on
  // open groups alone would not bound it.
  if (last.depth + 1 > NEST_LIMIT) {
    return quorvex::make_error(err(fmt::format("exceed the maximum nesting depth {}", NEST_LIMIT)));
  }
  Hir rep;
  rep.kind = Hir::Kind::Repetition;
  rep.min = min;
  rep.max = max;
  // A trailing '?' and the `U` flag each reverse greediness, and both together cancel out: under
  // `U`, a* is lazy and a*? is greedy.
  rep.greedy = lazy == flags_.swap_greed;
  rep.depth = last.depth + 1;
  rep.subs.push_back(std::move(last));
  last = std::move(rep);
  return {};
}

// {3} means exactly three, {3,} three or more, {3,5} three to five. The minimum is required, so
// {,5} is an error.
Result<bool> Parser::counted_repetition(Frame& cur) {
  // At '{' (consumed).
  const auto number = [&]() -> Result<std::optional<std::uint32_t>> {
    skip_whitespace();
    std::uint64_t v = 0;
    std::size_t digits = 0;
    while (!eof() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (peek() - '0');
      // Tested after each digit, so `v` cannot overflow its 64 bits. 4294967295 is accepted,
      // 4294967296 is not.
      if (v > 0xFFFFFFFFull) return quorvex::make_error(err("repetition count is too large"));
      ++pos_;
      ++digits;
    }
    skip_whitespace();
    // No digits is not an error at this point: the caller rejects a missing minimum but takes a
    // missing maximum as unbounded.
    if (digits == 0) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v));
  };
  ASSIGN_OR_RETURN(const auto min, number());
  if (!min) return quorvex::make_error(err("invalid repetition count"));
  std::optional<std::uint32_t> max = min;
  if (peek() == ',') {
    ++pos_;
    ASSIGN_OR_RETURN(max, number());
  }
  if (peek() != '}') return quorvex::make_error(err("unclosed counted repetition"));
  ++pos_;
  if (max && *max < *min) return quorvex::make_error(err("invalid repetition count range, the start must be <= the end"));
  TRY(repetition(cur, *min, max));
  return true;
}

// Accepts one letter or digit, as in \pL, or a name in braces, as in \p{Greek}. The name is looked
// up by ICU.
Result<icu::UnicodeSet> Parser::property(bool negated) {
  // After \p or \P.
  std::string name;
  if (eof()) return quorvex::make_error(err("incomplete Unicode property"));
  if (peek() == '{') {
    ++pos_;
    while (!eof() && peek() != '}') {
      const std::uint32_t c = peek();
      // The name is pasted into an ICU set pattern below, so characters with a meaning there, such
      // as brackets, '\\' or '^', must not get through.
      if (!(c < 0x80 && (is_alnum(c) || c == '_' || c == ' ' || c == '=' || c == '-' || c == '.' || c == ':'))) {
        return quorvex::make_error(err("invalid Unicode property name"));
      }
      name.push_back(static_cast<char>(c));
      ++pos_;
    }
    if (eof()) return quorvex::make_error(err("unclosed Unicode property"));
    ++pos_;
  } else {
    const std::uint32_t c = peek();
    if (!(c < 0x80 && is_alnum(c))) return quorvex::make_error(err("invalid Unicode property name"));
    name.push_back(static_cast<char>(c));
    ++pos_;
  }
  if (name.empty()) return quorvex::make_error(err("empty Unicode property name"));
  // ICU takes ':' in a name as its own syntax; '=' is the only separator here.
  if (name.find(':') != std::string::npos) return quorvex::make_error(err("invalid Unicode property name"));
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString::fromUTF8("[\\p{" + name + "}]"), status);
  if (U_FAILURE(status)) return quorvex::make_error(err("Unicode property not found"));
  if (negated) set.complement();
  return set;
}

// Yields either one character or a set. The assertions \A, \z, \b and \B are taken by `parse`
// before it calls this, so inside a class they end as unrecognized escapes, as does a digit such
// as \1.
Result<Atom> Parser::escape(bool in_class) {
  // After the backslash.
  if (eof()) return quorvex::make_error(err("incomplete escape sequence"));
  const std::uint32_t c = peek();
  ++pos_;
  Atom a;
  switch (c) {
    case 'n': a.ch = '\n'; return a;
    case 't': a.ch = '\t'; return a;
    case 'r': a.ch = '\r'; return a;
    case 'f': a.ch = '\f'; return a;
    case 'v': a.ch = '\v'; return a;
    case 'a': a.ch = 0x07; return a;
    // Either exactly two hex digits, \x41, or one to eight in braces, \x{1F600}. Eight digits fit
    // easily into `v`, so the range can be checked after the loop.
    case 'x': {
      std::uint64_t v = 0;
      if (peek() == '{') {
        ++pos_;
        std::size_t digits = 0;
        while (!eof() && peek() != '}') {
          if (!is_hex(peek()) || digits == 8) return quorvex::make_error(err("invalid hexadecimal escape"));
          v = v * 16 + hex_value(peek());
          ++pos_;
          ++digits;
        }
        if (eof() || digits == 0) return quorvex::make_error(err("invalid hexadecimal escape"));
        ++pos_;
      } else {
        for (int i = 0; i < 2; ++i) {
          if (!is_hex(peek())) return quorvex::make_error(err("invalid hexadecimal escape"));
          v = v * 16 + hex_value(peek());
          ++pos_;
        }
      }
      // Surrogates are refused because the value may go to `make_literal`, which encodes without
      // checking.
      if (v > MAX_SCALAR || (v >= 0xD800 && v <= 0xDFFF)) {
        return quorvex::make_error(err("hexadecimal escape is not a Unicode scalar value"));
      }
      if (!flags_.unicode && v > 0x7F) return quorvex::make_error(err("pattern can match invalid UTF-8"));
      a.ch = static_cast<std::uint32_t>(v);
      return a;
    }
    case 'd': case 's': case 'w':
      a.set = perl_set(c);
      return a;
    case 'D': case 'S': case 'W':
      // Maps the capital to its small letter: 'D' - 'A' + 'a' is 'd'. The complement is taken on
      // this atom's copy, so the shared set stays as it was.
      a.set = perl_set(c - 'A' + 'a');
      a.set.complement();
      return a;
    case 'p': case 'P': {
      ASSIGN_OR_RETURN(a.set, property(c == 'P'));
      return a;
    }
    default:
      break;
  }
  // Printable ASCII other than letters and digits stands for itself, as in \. or an escaped space.
  // Letters without a meaning, control characters and non-ASCII are errors.
  if (c < 0x80 && !is_alnum(c) && (c >= 0x20 && c != 0x7F)) {
    a.ch = c;
    return a;
  }
  (void)in_class;
  return quorvex::make_error(err("unrecognized escape sequence"));
}

// Returns no set and leaves `pos_` alone if the text is not of the form [:name:]; the caller then
// reads a nested class, as for the inner part of [[:a]]. On a match `pos_` moves behind the
// closing ":]". The right form with an unknown name is an error.
Result<std::optional<icu::UnicodeSet>> Parser::ascii_class() {
  // At '[' ':' (not consumed). Names: the POSIX classes in ASCII.
  static const std::pair<const char*, const char*> CLASSES[] = {
      {"alnum", "[0-9A-Za-z]"}, {"alpha", "[A-Za-z]"},        {"ascii", "[\\u0000-\\u007F]"},
      {"blank", "[\\t\\ ]"},     {"cntrl", "[\\u0000-\\u001F\\u007F]"}, {"digit", "[0-9]"},
      {"graph", "[!-~]"},        {"lower", "[a-z]"},           {"print", "[\\ -~]"},
      {"punct", "[!-/:-@\\[-`{-~]"}, {"space", "[\\t\\n\\u000B\\f\\r\\ ]"}, {"upper", "[A-Z]"},
      {"word", "[0-9A-Za-z_]"},  {"xdigit", "[0-9A-Fa-f]"},
  };
  std::size_t i = pos_ + 2;
  bool negated = false;
  if (i < p_.size() && p_[i] == '^') {
    negated = true;
    ++i;
  }
  std::string name;
  while (i < p_.size() && p_[i] >= 'a' && p_[i] <= 'z') name.push_back(static_cast<char>(p_[i++]));
  if (i + 1 >= p_.size() || p_[i] != ':' || p_[i + 1] != ']') return std::optional<icu::UnicodeSet>();
  for (const auto& [n, pattern] : CLASSES) {
    if (name == n) {
      pos_ = i + 2;
      icu::UnicodeSet set = from_pattern(pattern);
      if (negated) set.complement();
      return std::optional<icu::UnicodeSet>(std::move(set));
    }
  }
  return quorvex::make_error(err("invalid ASCII character class"));
}

// Collects the union of all members, nested classes included, and consumes the closing ']'. The
// depth starts at 1 and grows with each nested '[', which bounds the recursion.
Result<icu::UnicodeSet> Parser::klass(std::uint32_t depth) {
  // After '['.
  if (depth > NEST_LIMIT) return quorvex::make_error(err(fmt::format("exceed the maximum nesting depth {}", NEST_LIMIT)));
  bool negated = false;
  if (peek() == '^') {
    ++pos_;
    negated = true;
  }
  icu::UnicodeSet set;
  bool first = true;
  while (true) {
    skip_whitespace();
    if (eof()) return quorvex::make_error(err("unclosed character class"));
    const std::uint32_t c = peek();
    // A ']' in first place is an ordinary member, so []a] holds ']' and 'a'.
    if (c == ']' && !first) {
      ++pos_;
      break;
    }
    if (c == '[') {
      if (peek(1) == ':') {
        ASSIGN_OR_RETURN(auto ascii, ascii_class());
        if (ascii) {
          set.addAll(*ascii);
          first = false;
          continue;
        }
      }
      ++pos_;
      ASSIGN_OR_RETURN(icu::UnicodeSet nested, klass(depth + 1));
      set.addAll(nested);
      first = false;
      continue;
    }
    // Doubled operators are refused instead of being read as two literal characters, which would
    // silently change the meaning of the class.
    if ((c == '&' || c == '~' || (c == '-' && !first)) && peek(1) == c) {
      return quorvex::make_error(err("character class set operations are not supported"));
    }
    const auto atom = [&]() -> Result<Atom> {
      const std::uint32_t a = peek();
      ++pos_;
      if (a == '\\') return escape(true);
      Atom at;
      at.ch = a;
      return at;
    };
    ASSIGN_OR_RETURN(Atom lo, atom());
    first = false;
    // A '-' makes a range only after a single character and when something other than ']' follows.
    // So [a-] holds 'a' and '-', and [\d-z] holds the digits, '-' and 'z'.
    if (lo.ch && peek() == '-' && peek(1) != ']' && peek(1) != 0xFFFFFFFFu) {
      ++pos_;
      skip_whitespace();
      ASSIGN_OR_RETURN(Atom hi, atom());
      if (!hi.ch) return quorvex::make_error(err("invalid character class range"));
      if (*hi.ch < *lo.ch) return quorvex::make_error(err("invalid character class range, the start must be <= the end"));
      set.add(static_cast<UChar32>(*lo.ch), static_cast<UChar32>(*hi.ch));
    } else if (lo.ch) {
      set.add(static_cast<UChar32>(*lo.ch));
    } else {
      set.addAll(lo.set);
    }
  }
  // Folding must come before the complement. For (?i)[^a] the set grows to 'a' and 'A' and both
  // are then excluded; in the other order 'A' would bring 'a' back. Surrogates go last because the
  // complement can add them again.
  case_fold(set);
  if (negated) set.complement();
  set.remove(0xD800, 0xDFFF);
  return set;
}

Result<Hir> Parser::parse() {
  std::vector<Frame> frames;
  Frame cur;
  while (true) {
    // Skipping blanks before every item also allows them between an item and its operator: under
    // `x`, "a +" equals "a+".
    skip_whitespace();
    if (eof()) break;
    const std::uint32_t c = peek();
    ++pos_;
    switch (c) {
      case '(':
        TRY(open_group(frames, cur));
        break;
      // The group's frame becomes a single item, so an operator after ')' applies to the whole
      // group. A non-capturing group leaves no node of its own but still counts one level of
      // depth.
      case ')': {
        if (frames.empty()) return quorvex::make_error(err("unopened group"));
        Hir inner = finish_alternation(cur);
        Hir h;
        if (cur.capture) {
          h.kind = Hir::Kind::Capture;
          h.depth = inner.depth + 1;
          h.subs.push_back(std::move(inner));
        } else {
          h = std::move(inner);
          h.depth += 1;
        }
        // `cur.saved` has to be read before `cur` is overwritten with the enclosing frame.
        flags_ = cur.saved;
        cur = std::move(frames.back());
        frames.pop_back();
        cur.concat.push_back(std::move(h));
        break;
      }
      case '|':
        // Flags are not reset here: in a(?i)b|c the c is case-insensitive too.
        cur.alternatives.push_back(finish_concat(cur.concat));
        break;
      case '?':
        TRY(repetition(cur, 0, 1));
        break;
      case '*':
        TRY(repetition(cur, 0, std::nullopt));
        break;
      case '+':
        TRY(repetition(cur, 1, std::nullopt));
        break;
      case '{':
        TRY(counted_repetition(cur));
        break;
      case '[': {
        ASSIGN_OR_RETURN(icu::UnicodeSet set, klass(1));
        Hir h = make_class(set, flags_.unicode);
        // Nested classes have been merged into one set, so the node counts one level however
        // deeply the class was written.
        h.depth = 1;
        cur.concat.push_back(std::move(h));
        break;
      }
      case '.': {
        icu::UnicodeSet set(0, static_cast<UChar32>(MAX_SCALAR));
        set.remove(0xD800, 0xDFFF);
        if (!flags_.dot_matches_new_line) set.remove('\n');
        cur.concat.push_back(make_class(set, flags_.unicode));
        break;
      }
      case '^':
      case '$': {
        Hir h;
        h.kind = Hir::Kind::Look;
        h.look = c == '^' ? (flags_.multi_line ? Look::StartLine : Look::Start)
                          : (flags_.multi_line ? Look::EndLine : Look::End);
        cur.concat.push_back(std::move(h));
        break;
      }
      case '\\': {
        const std::uint32_t e = peek();
        // Handled here because an `Atom` can only be a character or a set, not an assertion.
        if (e == 'A' || e == 'z' || e == 'b' || e == 'B') {
          ++pos_;
          Hir h;
          h.kind = Hir::Kind::Look;
          h.look = e == 'A' ? Look::Start : e == 'z' ? Look::End : e == 'b' ? Look::WordBoundary : Look::NotWordBoundary;
          cur.concat.push_back(std::move(h));
          break;
        }
        ASSIGN_OR_RETURN(Atom a, escape(false));
        if (a.ch) {
          cur.concat.push_back(literal_or_case_class(*a.ch));
        } else {
          // `klass` folds its own members, so a set escape outside a class, such as \p{Lu} under
          // `i`, has to be folded here.
          case_fold(a.set);
          a.set.remove(0xD800, 0xDFFF);
          cur.concat.push_back(make_class(a.set, flags_.unicode));
        }
        break;
      }
      default:
        // Includes ']' and '}' without an opening partner, which stand for themselves.
        cur.concat.push_back(literal_or_case_class(c));
        break;
    }
  }
  if (!frames.empty()) return quorvex::make_error(err("unclosed group"));
  return finish_alternation(cur);
}

}  // namespace

Result<Hir> parse(std::string_view pattern) {
  std::u32string chars;
  chars.reserve(pattern.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(pattern.data());
  // ICU's macros index with `int32_t`. The length is clamped before the cast, so the cast stays in
  // range even for a pattern that the next test rejects.
  const auto len = static_cast<int32_t>(std::min<std::size_t>(pattern.size(), INT32_MAX));
  if (pattern.size() > static_cast<std::size_t>(INT32_MAX)) {
    return quorvex::make_error(Error::syntax("regex parse error: pattern is too long"));
  }
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    // Advances `i` past one character and gives a negative value for ill-formed input, including
    // encoded surrogates. The parser therefore sees scalar values only, which `make_literal`
    // relies on.
    U8_NEXT(s, i, len, c);
    if (c < 0) return quorvex::make_error(Error::syntax("regex parse error: pattern is not valid UTF-8"));
    chars.push_back(static_cast<char32_t>(c));
  }
  return Parser(std::move(chars)).parse();
}

}  // namespace tessary::regex
