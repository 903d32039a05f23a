// The regular-expression query over segments written by the segment
// writer: whole-key matching, sharing of the compiled automaton, constant
// scores, and the selected terms of random patterns against a backtracking
// matcher over the same words.
#include "tessary/src/query/regex_query.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tessary/src/query/automaton_weight.h"
#include "tests/cpp/tessary/query/segment_builder.h"

namespace tessary::query {
namespace {

using testing::drain;
using testing::indexed_text;
using testing::matching_docs;
using testing::open_segment;

// Returned as a shared pointer to const, so that queries, clones and weights can hold the same
// compiled regex.
std::shared_ptr<const regex::Regex> compile(std::string_view pattern) {
  auto regex = regex::Regex::new_regex(pattern);
  EXPECT_TRUE(regex.has_value()) << pattern;
  return std::make_shared<const regex::Regex>(std::move(*regex));
}

struct Words {
  Index index;
  Field word;
  Field other;
  SegmentReader reader;
};

Words words(const std::vector<std::string>& texts) {
  SchemaBuilder b;
  const Field word = b.add_text_field("word", indexed_text(IndexRecordOption::Basic, "raw"));
  // Never receives a text, so it serves as the field in which even a pattern that accepts
  // everything finds nothing.
  const Field other = b.add_text_field("other", indexed_text(IndexRecordOption::Basic, "raw"));
  const Index index = Index::create_in_ram(std::move(b).build());
  return {index, word, other, open_segment(testing::write_texts(index, word, texts))};
}

std::vector<DocId> docs_of(const RegexQuery& query, const Words& w) {
  auto weight = query.weight(EnableScoring::disabled_from_schema(w.index.schema()));
  EXPECT_TRUE(weight.has_value());
  // A failed weight has already been recorded as a test failure; the empty list only avoids
  // reading a result that is not there.
  return weight ? matching_docs(**weight, w.reader) : std::vector<DocId>{};
}

TEST(RegexQuery, OnlyWholeKeysMatch) {
  const Words w = words({"abc", "b", "ab", "bc", "xbx"});
  struct Case {
    const char* pattern;
    std::vector<DocId> docs;
  };
  // The pattern b takes only document 1, although abc, ab, bc and xbx contain the letter too. In
  // ab|bc the whole-key rule holds for both branches, so abc is left out. The pattern c is part of
  // two keys but equals none.
  const Case cases[] = {
      {"b", {1}}, {"a.c", {0}}, {".*b.*", {0, 1, 2, 3, 4}}, {"b.*", {1, 3}}, {"ab|bc", {2, 3}}, {"c", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(docs_of(RegexQuery(compile(c.pattern), w.word), w), c.docs) << c.pattern;
  // No term of the other field matches in this segment.
  EXPECT_TRUE(docs_of(RegexQuery(compile(".*"), w.other), w).empty());
}

TEST(RegexQuery, ClonesShareTheCompiledAutomaton) {
  const Words w = words({"abc", "abd", "x"});
  auto first = std::make_unique<RegexQuery>(compile("ab."), w.word);
  const std::shared_ptr<const regex::Regex> regex = first->regex();
  const std::unique_ptr<Query> clone = first->box_clone();
  const auto* copy = dynamic_cast<const RegexQuery*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->regex().get(), regex.get());
  // The owners are the first query, its clone and the local pointer. A deep copy in box_clone
  // would leave the count at 2.
  EXPECT_EQ(regex.use_count(), 3);
  // Dropping the first query must not disturb the clone, which is used for the search below.
  first.reset();
  EXPECT_EQ(regex.use_count(), 2);

  auto weight = copy->weight(EnableScoring::disabled_from_schema(w.index.schema()));
  ASSERT_TRUE(weight.has_value());
  const auto* automaton = dynamic_cast<const AutomatonWeight<regex::Regex>*>(weight->get());
  ASSERT_NE(automaton, nullptr);
  // The weight also holds the same compiled object, so asking for a weight compiles nothing again.
  EXPECT_EQ(automaton->automaton().get(), regex.get());
  EXPECT_EQ(matching_docs(**weight, w.reader), (std::vector<DocId>{0, 1}));
}

TEST(RegexQuery, ScoresTheBoostDebugFormAndNoTerms) {
  const Words w = words({"aa", "ab", "aa"});
  const RegexQuery query(compile("a+"), w.word);
  auto weight = query.weight(EnableScoring::disabled_from_schema(w.index.schema()));
  ASSERT_TRUE(weight.has_value());
  auto scorer = (*weight)->scorer(w.reader, 0.5f);
  ASSERT_TRUE(scorer.has_value());
  // The key aa occurs in documents 0 and 2, and both get the boost 0.5 as their score.
  EXPECT_EQ(drain(**scorer), (std::vector<std::pair<DocId, Score>>{{0, 0.5f}, {2, 0.5f}}));
  auto unmatched = (*weight)->explain(w.reader, 1);
  ASSERT_FALSE(unmatched.has_value());
  EXPECT_EQ(unmatched.error().to_string(), "An invalid argument was passed: 'Document does not exist'");

  EXPECT_EQ(query.debug_string(), "RegexQuery { regex: " + query.regex()->debug_string() + ", field: Field(0) }");
  int terms = 0;
  query.query_terms([&](const Term&, bool) { ++terms; });
  EXPECT_EQ(terms, 0);
}

// A random pattern over the characters a, b, é, with its own matcher.
struct Node {
  // The order matters: random_node casts a number from 0 to 9 to this type. The first four kinds
  // are leaves, Concat and Alt have two children, and the last four have only a left child.
  enum class Kind { Literal, Any, Range, NotA, Concat, Alt, Star, Plus, Optional, Counted } kind;
  char32_t c = 0;
  std::unique_ptr<Node> left, right;
};

const char32_t CHARS[] = {U'a', U'b', U'\u00e9'};

// Good only for the characters in CHARS: anything from 0x80 up becomes the two bytes of é.
std::string utf8(char32_t c) { return c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\xc3\xa9"); }

std::unique_ptr<Node> random_node(std::mt19937& rng, int depth) {
  auto node = std::make_unique<Node>();
  // At depth 0 only the four leaf kinds can be drawn, which ends the recursion. A start depth of 3
  // therefore gives at most four levels.
  const unsigned pick = depth <= 0 ? rng() % 4 : rng() % 10;
  node->kind = static_cast<Node::Kind>(pick);
  if (pick == 0) node->c = CHARS[rng() % 3];
  // The left subtree is drawn in its own statement before the right one, so the same seed always
  // yields the same pattern.
  if (pick >= 4) node->left = random_node(rng, depth - 1);
  if (pick == 4 || pick == 5) node->right = random_node(rng, depth - 1);
  return node;
}

// Alternatives and repeated parts are wrapped in a group, so an operator applies to the whole
// part: Star over a Concat of a and b gives (?:ab)* and not ab*. Concat needs no group of its own,
// as its parts bring theirs.
std::string render(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Literal: return utf8(n.c);
    case Node::Kind::Any: return ".";
    case Node::Kind::Range: return "[a-b]";
    case Node::Kind::NotA: return "[^a]";
    case Node::Kind::Concat: return render(*n.left) + render(*n.right);
    case Node::Kind::Alt: return "(?:" + render(*n.left) + "|" + render(*n.right) + ")";
    case Node::Kind::Star: return "(?:" + render(*n.left) + ")*";
    case Node::Kind::Plus: return "(?:" + render(*n.left) + ")+";
    case Node::Kind::Optional: return "(?:" + render(*n.left) + ")?";
    case Node::Kind::Counted: return "(?:" + render(*n.left) + "){1,2}";
  }
  return "";
}

// The positions where a match of `n` starting at `start` can end.
std::set<std::size_t> ends(const Node& n, const std::u32string& text, std::size_t start) {
  // Positions count characters and not bytes, so é is one step, as it must be for the dot and for
  // [^a].
  const auto one = [&](bool ok) { return ok ? std::set<std::size_t>{start + 1} : std::set<std::size_t>{}; };
  const bool more = start < text.size();
  switch (n.kind) {
    case Node::Kind::Literal: return one(more && text[start] == n.c);
    case Node::Kind::Any: return one(more);
    case Node::Kind::Range: return one(more && (text[start] == U'a' || text[start] == U'b'));
    case Node::Kind::NotA: return one(more && text[start] != U'a');
    case Node::Kind::Concat: {
      std::set<std::size_t> out;
      // The right part is tried from each place where the left part can end; keeping all ends in a
      // set takes the place of backtracking.
      for (const std::size_t mid : ends(*n.left, text, start)) out.merge(ends(*n.right, text, mid));
      return out;
    }
    case Node::Kind::Alt: {
      std::set<std::size_t> out = ends(*n.left, text, start);
      out.merge(ends(*n.right, text, start));
      return out;
    }
    case Node::Kind::Optional: {
      std::set<std::size_t> out = ends(*n.left, text, start);
      out.insert(start);
      return out;
    }
    case Node::Kind::Counted: {
      std::set<std::size_t> out = ends(*n.left, text, start);
      // Loops over a copy because the merge adds to out. Iterating out itself could reach the ends
      // just added and allow a third repetition.
      for (const std::size_t mid : std::set<std::size_t>(out)) out.merge(ends(*n.left, text, mid));
      return out;
    }
    case Node::Kind::Star:
    case Node::Kind::Plus: {
      std::set<std::size_t> out;
      std::vector<std::size_t> todo = {start};
      // Zero repetitions are allowed for Star only. Plus can still end at start, but only if its
      // body matches the empty text.
      if (n.kind == Node::Kind::Star) out.insert(start);
      std::set<std::size_t> seen;
      while (!todo.empty()) {
        const std::size_t p = todo.back();
        todo.pop_back();
        // Ends the loop when the body can match nothing, as in (?:a?)*: the position p is then one
        // of its own ends and would be queued forever. For a* on "aa" the queue visits 0, 1 and 2,
        // and these are the possible ends.
        if (!seen.insert(p).second) continue;
        for (const std::size_t e : ends(*n.left, text, p)) {
          out.insert(e);
          todo.push_back(e);
        }
      }
      return out;
    }
  }
  return {};
}

TEST(RegexQuery, RandomPatternsSelectWhatABacktrackingMatcherSelects) {
  std::mt19937 rng(11);
  std::vector<std::string> texts(250);
  // Holds the same texts as characters for the reference matcher, while the index gets the UTF-8
  // form; both are filled in step.
  std::vector<std::u32string> decoded(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const int len = static_cast<int>(rng() % 5);
    for (int k = 0; k < len; ++k) {
      const char32_t c = CHARS[rng() % 3];
      texts[i] += utf8(c);
      decoded[i] += c;
    }
  }
  const Words w = words(texts);
  std::size_t selected = 0;
  for (int round = 0; round < 150; ++round) {
    const std::unique_ptr<Node> pattern = random_node(rng, 3);
    const std::string text = render(*pattern);
    std::vector<DocId> expected;
    for (DocId d = 0; d < texts.size(); ++d) {
      // A key matches only if some match from 0 ends exactly at its length, which is the whole-key
      // rule. For an empty text that end is 0.
      if (ends(*pattern, decoded[d], 0).contains(decoded[d].size())) expected.push_back(d);
    }
    selected += expected.size();
    ASSERT_EQ(docs_of(RegexQuery(compile(text), w.word), w), expected) << text;
  }
  // Makes sure the comparison was not merely between empty lists in all rounds.
  EXPECT_GT(selected, 0u);
}

TEST(RegexQuery, RandomPatternTextsCompileOrFailButNeverCrash) {
  std::mt19937 rng(3);
  // Characters are drawn byte by byte, so the two bytes of é may appear alone and give a pattern
  // that is not valid UTF-8.
  const std::string alphabet = "ab\xc3\xa9().*+?|[]^-{}\\,0129:$";
  const Words w = words({"a", "ab", "b(", "\xc3\xa9"});
  for (int round = 0; round < 400; ++round) {
    std::string pattern;
    const int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) pattern.push_back(alphabet[rng() % alphabet.size()]);
    auto regex = regex::Regex::new_regex(pattern);
    // A refused pattern is a valid outcome here; one that compiles must also give a weight and a
    // scorer that can be drained.
    if (!regex) continue;
    const RegexQuery query(std::make_shared<const regex::Regex>(std::move(*regex)), w.word);
    auto weight = query.weight(EnableScoring::disabled_from_schema(w.index.schema()));
    ASSERT_TRUE(weight.has_value());
    auto scorer = (*weight)->scorer(w.reader, 1.0f);
    ASSERT_TRUE(scorer.has_value()) << pattern;
    // The segment has four documents, so more than four hits would mean that one was reported
    // twice.
    EXPECT_LE(drain(**scorer).size(), 4u);
  }
}

}  // namespace
}  // namespace tessary::query
