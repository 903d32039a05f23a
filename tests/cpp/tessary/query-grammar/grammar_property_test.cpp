// Properties of the parser over generated input: round trips of generated
// trees, agreement with the literal transcription on short random texts, a
// fuzz run, and the nesting limit on a small stack. Every run is bounded by a
// count, not by time, so that it stays short under the sanitizers.
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ast_printer.h"
#include "reference_grammar.h"
#include "tessary/query-grammar/ast_hash.h"
#include "tessary/query-grammar/grammar.h"
#include "tessary/query-grammar/rewrite.h"

namespace tessary::query_grammar {
namespace {

using testing::canonical_query;
using testing::compact;

// Draws random trees limited to shapes that canonical_query can write and the parser can return.
// The engine is the only state and each draw advances it, so adding, removing or reordering a pick
// changes the trees that follow for the same seed.
class TreeGenerator {
 public:
  explicit TreeGenerator(std::uint32_t seed) : rng_(seed) {}

  UserInputAst tree(int depth) {
    // Above depth 0 the draw is 0 to 9: six values give a leaf, one a boost and three a clause. At
    // depth 0 it is 0 to 5, so the result must be a leaf and the recursion ends.
    const std::uint32_t kind = pick(depth > 0 ? 10 : 6);
    if (kind < 6) return leaf();
    if (kind < 7) {
      // The grammar keeps no boost of 1.
      const double factor = pick(40) / 4.0 + 0.25;
      // Factors run from 0.25 to 10 in steps of a quarter, which a double holds exactly, so
      // printing and parsing do not round them. A draw of 3 gives 3 / 4 + 0.25 = 1 and is replaced
      // by 1.5.
      return UserInputAst(UserInputAst::Boost(tree(depth - 1), factor == 1.0 ? 1.5 : factor));
    }
    return clause(depth);
  }

 private:
  // Gives 0 to n - 1. n must not be 0, as it is the divisor.
  std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

  // Cuts the alphabet into whole UTF-8 characters before drawing, so the result never holds half
  // of one. The lengths count characters, not bytes, and both ends are included: 0 and 4 lead to
  // pick(5). The alphabet must be valid UTF-8 and not empty.
  std::string text(std::string_view alphabet, std::size_t min_len, std::size_t max_len) {
    std::vector<std::string> chars;
    for (std::size_t i = 0; i < alphabet.size();) {
      const auto b = static_cast<unsigned char>(alphabet[i]);
      const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      chars.emplace_back(alphabet.substr(i, len));
      i += len;
    }
    std::string out;
    const std::size_t n = min_len + pick(static_cast<std::uint32_t>(max_len - min_len + 1));
    for (std::size_t i = 0; i < n; ++i) out += chars[pick(static_cast<std::uint32_t>(chars.size()))];
    return out;
  }

  // Two draws in three give no field. A field that is present has at least one character, because
  // its first one is drawn separately.
  std::optional<std::string> field() {
    if (pick(3) != 0) return std::nullopt;
    // Any first character but "-"; specials are escaped by the printer.
    return text("abtx\xc3\xa9", 1, 1) + text("abx_-.\xc3\xa9 :(*\\^", 0, 4);
  }

  std::string word_text() {
    while (true) {
      // The first character comes from a narrower set, so a word never opens with a sign, quote,
      // star or bracket. Those turn up from the second position on, where they exercise the
      // printer's escaping.
      std::string w = text("abcxyz09\xc3\xa9\xe6\x97\xa5._", 1, 1) + text("abcxyz09\xc3\xa9._-*~:() \\\"'^`{}[]", 0, 5);
      // The grammar tables show a bare AND, OR, NOT or IN being rejected, so none of them may
      // leave here as a word.
      if (w != "AND" && w != "OR" && w != "NOT" && w != "IN") return w;
    }
  }

  // A colon only in the bracket form: after a comparison operator it would
  // end a field name.
  std::string bound_value(bool comparison = false) {
    // Draws an ordinary value and strips its colons, so 0:1 becomes 01.
    if (comparison) {
      std::string v = bound_value();
      std::erase(v, ':');
      return v.empty() || v == "-" ? "v" : v;
    }
    // One value in four is a negative number. Only digits follow a leading hyphen, because the
    // grammar refuses a bound such as -1x.
    if (pick(4) == 0) return std::string(1, '-').append(text("0123456789", 1, 3));
    return text("abz0189", 1, 1) + text("abz0189.:-^'", 0, 4);
  }

  // When allowed, one bound in three is open; the others are split evenly between inclusive and
  // exclusive.
  UserInputBound bound(bool allow_unbounded) {
    if (allow_unbounded && pick(3) == 0) return UserInputBound::unbounded();
    return pick(2) ? UserInputBound::inclusive(bound_value()) : UserInputBound::exclusive(bound_value());
  }

  UserInputAst leaf() {
    using L = UserInputLeaf;
    // The number of case labels sets the weights: three in eight for a plain word, and one in
    // eight each for a phrase, range, set and regex. The last value gives an exists or an all
    // leaf.
    switch (pick(8)) {
      case 0:
      case 1:
      case 2: {
        // A plain word keeps slop 0 and no prefix, since the grammar reads foo* and foo~2 as words
        // that contain those characters and would not return the flags.
        UserInputLiteral l{field(), word_text(), Delimiter::None, 0, false};
        return L(std::move(l));
      }
      case 3: {
        UserInputLiteral l{field(), text("ab \"'\\*~\xc3\xa9:()", 0, 6), pick(2) ? Delimiter::SingleQuotes : Delimiter::DoubleQuotes,
                           0, false};
        // Prefix and slop exclude each other because the printer writes only one of them. Slop is
        // 1 to 9 or 4294967295, the largest value the parser accepts.
        if (pick(3) == 0) {
          l.prefix = true;
        } else if (pick(2) == 0) {
          l.slop = pick(2) ? 1 + pick(9) : 4294967295u;
        }
        return L(std::move(l));
      }
      case 4: {
        // Bounded on one side only: the comparison form, where "*" is an
        // ordinary value.
        if (pick(2) == 0) {
          UserInputBound b = pick(2) ? UserInputBound::inclusive(pick(4) ? bound_value(true) : "*")
                                     : UserInputBound::exclusive(pick(4) ? bound_value(true) : "*");
          if (pick(2)) return L(L::Range{field(), std::move(b), UserInputBound::unbounded()});
          return L(L::Range{field(), UserInputBound::unbounded(), std::move(b)});
        }
        UserInputBound lower = bound(true);
        // A bounded lower end gets a bounded upper end, as the branch above already covers ranges
        // open at the top. An open lower end can meet either kind: with an open upper end it
        // prints as [* TO *], and an inclusive upper value with a colon, such as 1:2, prints as [*
        // TO 1:2].
        UserInputBound upper = lower.kind() == UserInputBound::Kind::Unbounded ? bound(true) : bound(false);
        if (upper.kind() == UserInputBound::Kind::Unbounded && lower.kind() != UserInputBound::Kind::Unbounded) {
          upper = bound(false);
        }
        return L(L::Range{field(), std::move(lower), std::move(upper)});
      }
      case 5: {
        std::vector<std::string> elements;
        // Gives zero to three elements, each of zero to four characters, so empty sets and empty
        // elements are both covered.
        for (std::uint32_t i = pick(4); i > 0; --i) elements.push_back(text("ab \"\\]\xc3\xa9", 0, 4));
        return L(L::Set{field(), std::move(elements)});
      }
      case 6: {
        std::string pattern = text("ab.+*()[]/\\ \xc3\xa9", 1, 5);
        if (pattern.back() == '\\') pattern.back() = 'z';
        return L(L::Regex{field(), std::move(pattern)});
      }
      default: {
        std::optional<std::string> f = field();
        // An exists leaf needs a field. Without one, the same star in the query text means all
        // documents.
        if (f) return L(L::Exists{*f});
        return L(L::All{});
      }
    }
  }

  // Clauses the printer can write: two or more children with +/-/no prefix,
  // all Should (written with OR), or a single negation.
  UserInputAst clause(int depth) {
    UserInputAst::Clause c;
    // Shape 0 is a lone negation, 1 is all Should, 2 is all Must and 3 mixes prefixes. clause is
    // called only with a depth above 0, so depth - 1 does not go negative.
    const std::uint32_t shape = pick(4);
    if (shape == 0) {
      // A lone child has to be a negation: the parser reads +a as plain <a>, so a Must clause of
      // one child would not come back as a clause.
      c.children.push_back({Occur::MustNot, tree(depth - 1)});
      return UserInputAst(std::move(c));
    }
    const std::uint32_t n = 2 + pick(3);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::optional<Occur> occur;
      if (shape == 1) {
        occur = Occur::Should;
      } else if (shape == 2) {
        occur = Occur::Must;
      } else if (const std::uint32_t o = pick(3); o > 0) {
        // A mixed clause draws no occur, Must or MustNot with equal chance. Should is left out
        // because here it would print the same as no occur.
        occur = o == 1 ? Occur::Must : Occur::MustNot;
      }
      c.children.push_back({occur, tree(depth - 1)});
    }
    return UserInputAst(std::move(c));
  }

  std::mt19937 rng_;
};

TEST(GrammarProperty, GeneratedTreesRoundTrip) {
  TreeGenerator generator(20261212);
  for (int i = 0; i < 3000; ++i) {
    const UserInputAst tree = generator.tree(3);
    const std::string query = canonical_query(tree);
    auto parsed = parse_query(query);
    ASSERT_TRUE(parsed.has_value()) << "query: " << query << "\ntree: " << compact(tree);
    // The parser drops duplicates and flattens some nested clauses, so a tree such as a a does not
    // come back unchanged. Applying the same rewrite to the generated tree gives the form to
    // compare with.
    const UserInputAst expected = rewrite_ast(tree);
    ASSERT_EQ(*parsed, expected) << "query: " << query << "\nparsed: " << compact(*parsed)
                                 << "\nexpected: " << compact(expected);
  }
}

// Short texts over the characters the grammar cares about.
std::string random_query(std::mt19937& rng) {
  // Whole tokens such as "IN [" and "f:(" stand beside single characters, since random characters
  // alone would seldom form an operator. The space is listed twice, which doubles its chance.
  static const std::vector<std::string> pieces = {
      "a",    "b",    "x1",  " ",    " ",    "\t",  "(",    ")",     "+",     "-",     "*",       ":",    "^",
      "2",    "1.5",  "~",   "3",    "\"",   "'",   "\\",   "[",     "]",     "{",     "}",       "/",    "TO",
      "AND ", "OR ",  "NOT", "IN",   ">",    "<",   "=",    "f:",    "AND",   "\xc3\xa9", "\xc2\xa0", "`",  "\n",
      "-1",   " TO ", "f:(", "IN [", "NOT ", "\\:", "\\ ",  "*)",    "\u3000", "4294967296", ".", "!", "a AND b"};
  std::string out;
  // One to nine pieces, so the query is never empty.
  const std::size_t n = 1 + rng() % 9;
  for (std::size_t i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
  return out;
}

TEST(GrammarProperty, AgreesWithTheLiteralTranscriptionOnShortInputs) {
  std::mt19937 rng(7);
  int accepted = 0;
  for (int i = 0; i < 30000; ++i) {
    const std::string query = random_query(rng);
    auto fast = parse_query(query);
    auto reference = testing::reference_parse(query);
    // The message is built only when the assertion fails, and then exactly one parser has returned
    // a tree. If it was not fast it must be reference, so the dereference always finds a value.
    ASSERT_EQ(fast.has_value(), reference.has_value()) << "query: [" << query << "] "
                                                        << (fast ? compact(*fast) : compact(*reference));
    if (fast) {
      ++accepted;
      ASSERT_EQ(*fast, *reference) << "query: [" << query << "]\nfast: " << compact(*fast)
                                   << "\nreference: " << compact(*reference);
    }
  }
  // Enough of both outcomes to mean something.
  EXPECT_GT(accepted, 3000);
  // The two limits are a tenth and nine tenths of the 30000 queries.
  EXPECT_LT(accepted, 27000);
}

TEST(GrammarProperty, FuzzedQueriesNeverCrash) {
  std::mt19937 rng(11);
  const std::vector<std::string> seeds = {
      "title:\"hello world\"~3 AND (a OR -b^2)", "price:[10 TO 20} tag:IN [a 'b c']", "/a\\/b/ NOT c*",
      "f\\ g:(x y) +z -w", "a\\", "\"abc", "(((a)))", "*", "x:>=-5.5"};
  // Some inserts, such as "\xff" and "\xed\xa0\x80", are not valid UTF-8, so the parser also meets
  // broken sequences in the middle of otherwise sound queries.
  const std::vector<std::string> inserts = {"\\", "\"", "'", "(", ")", "\xc2\xa0", "\xe3\x80\x80", "\xe2\x80\xa8",
                                            "\xff", "\xc3", "\xed\xa0\x80", "\x00", "\x01", "NOT ", " AND ", "^",
                                            "~99999999999", ":", "[", "]", "{", "}", "/", "*", "-", "+"};
  std::uint64_t accepted = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string query = seeds[rng() % seeds.size()];
    for (std::uint32_t m = 1 + rng() % 4; m > 0; --m) {
      // The position may equal the size, where insert appends. Erasing and overwriting need an
      // existing byte and skip that position, so a round can leave the query as it was.
      const std::size_t at = query.empty() ? 0 : rng() % (query.size() + 1);
      switch (rng() % 4) {
        case 0:
          query.insert(at, inserts[rng() % inserts.size()]);
          break;
        case 1:
          if (at < query.size()) query.erase(at, 1 + rng() % 3);
          break;
        case 2:
          if (at < query.size()) query[at] = static_cast<char>(rng() % 256);
          break;
        default:
          query.insert(at, std::string(1 + rng() % 3, static_cast<char>(rng() % 256)));
          break;
      }
    }
    // One query in four gets random text in front, so that the mutated seed is also met in
    // mid-query.
    if (i % 4 == 0) query = random_query(rng) + query;
    auto tree = parse_query(query);
    if (tree) {
      ++accepted;
      // Whatever is accepted is a finished tree that survives a copy.
      const UserInputAst copy = *tree;
      EXPECT_EQ(copy, *tree);
    }
  }
  // Shows that the copy check above ran at least once.
  EXPECT_GT(accepted, 0u);
}

// Receives the hashes from the nesting test. Hashing is run there for its recursion on the small
// stack, so the value is not checked.
std::uint64_t hash_sink = 0;

// Runs `body` on a thread with a 512 KiB stack.
void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  // An ASSERT returns from this function only, and the caller carries on. In the nesting test the
  // results then stay at -1 and fail the checks that follow.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer that pthread_create takes;
  // the body travels through the void pointer.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  // The thread uses `body`, and whatever it captured, by address. Joining before the return keeps
  // those objects alive until the thread is done.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// One limit of 250 levels over parentheses, NOT and field groups together:
// the limit itself parses, one more level fails cleanly, and so do very deep
// inputs, all on a 512 KiB stack.
TEST(GrammarProperty, NestingLimitOnASmallStack) {
  struct Case {
    std::string query;
    bool accepted;
  };
  // Levels count openings, not repeats. The mixed form opens three each time, so 83 repeats make
  // 249 levels and pass while 84 make 252 and fail; "NOT (b AND " opens two, so 125 repeats reach
  // exactly 250.
  const auto nested = [](std::size_t levels, std::string_view open, std::string_view close) {
    return repeat(open, levels) + "a" + repeat(close, levels);
  };
  // Each level of the mixed form opens a parenthesis, a NOT and a field group.
  const std::vector<Case> cases = {
      {nested(250, "(", ")"), true},
      {nested(251, "(", ")"), false},
      {nested(250, "( x ", ")"), true},
      {nested(251, "( x ", ")"), false},
      {nested(250, "NOT ", ""), true},
      {nested(251, "NOT ", ""), false},
      {nested(250, "f:(", ")"), true},
      {nested(251, "f:(", ")"), false},
      {nested(83, "(NOT f:(", "))") + "", true},
      {nested(84, "(NOT f:(", "))"), false},
      {nested(250, "(", ")^2"), true},
      {nested(250, "(-", ")"), true},
      {nested(250, "(-a OR ", ")"), true},
      {nested(125, "NOT (b AND ", ")"), true},
      {nested(126, "NOT (b AND ", ")"), false},
      {repeat("(", 5000), false},
      {repeat("(", 100000), false},
      {repeat("NOT ", 100000) + "a", false},
      {repeat("f:(", 100000), false},
      {repeat("-(a ", 100000), false},
  };
  // One result per case: -1 for not run, 0 for rejected, 1 for accepted and 2 for a copy that
  // differs from its tree. The final loop accepts only 0 or 1, so the other two values fail.
  std::vector<int> results(cases.size(), -1);
  on_small_stack([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      auto tree = parse_query(cases[i].query);
      results[i] = tree.has_value() ? 1 : 0;
      if (tree) {
        // The deepest trees are walked on the same stack: copied, compared,
        // hashed and destroyed.
        const UserInputAst copy = *tree;
        if (!(copy == *tree)) results[i] = 2;
        hash_sink += hash_clause_child({std::nullopt, copy});
      }
    }
  });
  // Compares after the thread has been joined. Some queries have 100000 levels, so the message
  // shows 40 bytes and the size.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(results[i], cases[i].accepted ? 1 : 0) << cases[i].query.substr(0, 40) << " (" << cases[i].query.size()
                                                     << " bytes)";
  }
}

// Parentheses leave no node behind, each NOT adds one clause, and repeated field groups with the
// same name put that field on the leaf just once.
TEST(GrammarProperty, TreesAtTheLimitKeepTheirShape) {
  auto parens = parse_query(repeat("(", 250) + "a" + repeat(")", 250));
  ASSERT_TRUE(parens.has_value());
  EXPECT_EQ(compact(*parens), "<a>");
  auto negations = parse_query(repeat("NOT ", 3) + "a");
  ASSERT_TRUE(negations.has_value());
  EXPECT_EQ(compact(*negations), "[(MustNot, [(MustNot, [(MustNot, <a>)])])]");
  auto groups = parse_query(repeat("f:(", 250) + "a" + repeat(")", 250));
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ(compact(*groups), "f:<a>");
}

}  // namespace
}  // namespace tessary::query_grammar
