// DFA acceptance against a small backtracking matcher, on random patterns
// and random short strings.
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/regex/regex.h"
#include "tessary/regex/utf8_sequences.h"

namespace tessary::regex {
namespace {

// A random pattern as a tree, from which both the regex text and the matcher's answer are derived.
// The kind decides which fields count: ch for Lit, members for Cls, min and max for Rep. Concat
// and Alt use all of subs, Rep only the first.
struct Node {
  enum Kind { Lit, Dot, Cls, Concat, Alt, Rep } kind = Lit;
  char32_t ch = 'a';
  std::vector<char32_t> members;  // Cls
  std::uint32_t min = 0;
  std::uint32_t max = 0;  // Rep; max == UINT32_MAX for unbounded
  std::vector<Node> subs;
};

// The characters take one, one, two and three bytes in UTF-8, so the DFA has to follow multi-byte
// sequences while the matcher works on whole characters. None of them is special in a pattern, so
// render needs no escaping.
const char32_t ALPHABET[] = {U'a', U'b', U'\u00e9', U'\u4e2d'};

std::string utf8(char32_t c) {
  std::uint8_t buf[4];
  const std::size_t n = encode_utf8(static_cast<std::uint32_t>(c), buf);
  return std::string(reinterpret_cast<char*>(buf), n);
}

// Draws a tree from the generator. Below depth 3 only the three leaf kinds are drawn, which ends
// the recursion: the root has depth 0, so nodes at depth 4 are leaves.
Node random_node(std::mt19937& rng, int depth) {
  Node n;
  const int pick = depth > 3 ? static_cast<int>(rng() % 3) : static_cast<int>(rng() % 6);
  switch (pick) {
    case 0:
      n.kind = Node::Lit;
      n.ch = ALPHABET[rng() % 4];
      break;
    case 1:
      n.kind = Node::Dot;
      break;
    case 2:
      n.kind = Node::Cls;
      for (const char32_t c : ALPHABET) {
        if (rng() % 2) n.members.push_back(c);
      }
      // An empty class must not be rendered: in "[]" the bracket would be read as a member, not as
      // the end of the class.
      if (n.members.empty()) n.members.push_back(U'b');
      break;
    case 3:
    case 4: {
      n.kind = pick == 3 ? Node::Concat : Node::Alt;
      const int k = 2 + static_cast<int>(rng() % 2);
      for (int i = 0; i < k; ++i) n.subs.push_back(random_node(rng, depth + 1));
      break;
    }
    default: {
      n.kind = Node::Rep;
      const int form = static_cast<int>(rng() % 5);
      // Forms 0, 1 and 2 are star, plus and optional. Forms 3 and 4 are counted: a minimum of 0 to
      // 2 and a maximum up to 2 above it, so a minimum of 2 gives {2,2}, {2,3} or {2,4}.
      n.min = form == 0 ? 0 : form == 1 ? 1 : form == 2 ? 0 : rng() % 3;
      n.max = form == 0 || form == 1 ? UINT32_MAX : form == 2 ? 1 : n.min + rng() % 3;
      n.subs.push_back(random_node(rng, depth + 1));
      break;
    }
  }
  return n;
}

// Writes the tree as a pattern. Every compound node gets its own group, so that a parent's
// operator applies to the whole child; without it, an Alt inside a Concat would split the whole
// sequence.
std::string render(const Node& n) {
  switch (n.kind) {
    case Node::Lit:
      return utf8(n.ch);
    case Node::Dot:
      return ".";
    case Node::Cls: {
      std::string s = "[";
      for (const char32_t c : n.members) s += utf8(c);
      return s + "]";
    }
    case Node::Concat: {
      std::string s = "(?:";
      for (const Node& c : n.subs) s += render(c);
      return s + ")";
    }
    case Node::Alt: {
      std::string s = "(";
      for (std::size_t i = 0; i < n.subs.size(); ++i) {
        if (i != 0) s.push_back('|');
        s.append(render(n.subs[i]));
      }
      return s + ")";
    }
    case Node::Rep: {
      std::string s = "(?:";
      s.append(render(n.subs[0]));
      s.push_back(')');
      // Star and plus have signs of their own; the rest is written with braces, so an optional
      // becomes {0,1}. No question mark is ever put after an operator, where it would make the
      // repetition lazy and the pattern would be refused.
      if (n.max == UINT32_MAX && n.min <= 1) {
        s.push_back(n.min == 0 ? '*' : '+');
      } else {
        s.push_back('{');
        s.append(std::to_string(n.min));
        s.push_back(',');
        if (n.max != UINT32_MAX) s.append(std::to_string(n.max));
        s.push_back('}');
      }
      return s;
    }
  }
  return "";
}

// All end positions of matches of `n` starting at `i`.
std::set<std::size_t> ends(const Node& n, const std::u32string& s, std::size_t i) {
  std::set<std::size_t> out;
  switch (n.kind) {
    case Node::Lit:
      if (i < s.size() && s[i] == n.ch) out.insert(i + 1);
      break;
    case Node::Dot:
      if (i < s.size() && s[i] != U'\n') out.insert(i + 1);
      break;
    case Node::Cls:
      if (i < s.size() && std::find(n.members.begin(), n.members.end(), s[i]) != n.members.end()) out.insert(i + 1);
      break;
    case Node::Concat: {
      // Holds the positions reached after the parts so far; each part starts from all of them. For
      // (a|ab) followed by b on "abb", the first part gives {1, 2} and the second {2, 3}.
      std::set<std::size_t> cur = {i};
      for (const Node& c : n.subs) {
        std::set<std::size_t> next;
        for (const std::size_t p : cur) {
          const auto e = ends(c, s, p);
          next.insert(e.begin(), e.end());
        }
        cur = std::move(next);
      }
      out = std::move(cur);
      break;
    }
    case Node::Alt:
      for (const Node& c : n.subs) {
        const auto e = ends(c, s, i);
        out.insert(e.begin(), e.end());
      }
      break;
    case Node::Rep: {
      std::set<std::size_t> cur = {i};
      std::uint32_t count = 0;
      if (n.min == 0) out.insert(i);
      // Positions only grow or repeat, so s.size() + 1 rounds past the
      // minimum reach every reachable end.
      const std::uint32_t limit = n.max == UINT32_MAX ? n.min + static_cast<std::uint32_t>(s.size()) + 1 : n.max;
      // After each round cur holds the ends of exactly count copies, and these become results once
      // count reaches the minimum. For a{1,2} on "aaa" from 0, the rounds give {1} and {2}. With a
      // maximum of 0 the loop does not run and only the start remains.
      while (count < limit && !cur.empty()) {
        std::set<std::size_t> next;
        for (const std::size_t p : cur) {
          const auto e = ends(n.subs[0], s, p);
          next.insert(e.begin(), e.end());
        }
        ++count;
        cur = std::move(next);
        if (count >= n.min) out.insert(cur.begin(), cur.end());
      }
      break;
    }
  }
  return out;
}

TEST(RegexDifferential, DfaAgreesWithBacktracking) {
  std::mt19937 rng(1234);
  int compiled = 0;
  for (int round = 0; round < 300; ++round) {
    const Node pattern = random_node(rng, 0);
    const std::string text = render(pattern);
    auto re = Regex::new_regex(text);
    if (!re) {
      // A random pattern may need too many states and is then skipped; any other error means that
      // render wrote something the parser refuses.
      ASSERT_EQ(re.error().kind(), Error::Kind::TooManyStates) << text << ": " << re.error().to_string();
      continue;
    }
    ++compiled;
    for (int k = 0; k < 60; ++k) {
      std::u32string s;
      const std::size_t len = rng() % 6;
      // No node kind matches a line feed, not even Dot, so a string that holds one must be
      // rejected by both sides.
      for (std::size_t j = 0; j < len; ++j) s.push_back(rng() % 10 == 0 ? U'\n' : ALPHABET[rng() % 4]);
      std::string bytes;
      for (const char32_t c : s) bytes += utf8(c);
      Regex::State st = re->start();
      for (const char b : bytes) st = re->accept(st, static_cast<std::uint8_t>(b));
      // Acceptance covers the whole string, so it is not enough that some match exists: one must
      // end exactly at the last character.
      const bool expected = ends(pattern, s, 0).count(s.size()) > 0;
      ASSERT_EQ(re->is_match(st), expected) << text << " on " << bytes;
    }
  }
  // Keeps the skipped patterns from hollowing out the test: at least 251 of the 300 must really be
  // compared.
  EXPECT_GT(compiled, 250);
}

}  // namespace
}  // namespace tessary::regex
