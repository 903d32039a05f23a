// The automaton against the textbook distance table: random queries and
// keys with multi-byte characters in every mode, a table of named cases, and
// the structural promises (one dead state, exact distances on matches).
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/fst/automaton.h"
#include "tessary/levenshtein/builder.h"
#include "tessary/regex/utf8_sequences.h"
#include "tests/cpp/tessary/levenshtein/reference.h"

namespace tessary::levenshtein {
namespace {

using testing::reference_distance;
using testing::run;

// Builds automata for edit distances 0 to 2 and compares what they accept and report with an
// independently computed distance table. A Mode picks one setting, build() turns a query and a
// Mode into a Dfa, and check_key() runs a key through it and compares the end state with
// reference_distance(). The random tests and the named cases go through that path, while the later
// tests look at the state graph, the build error and copying directly. Fixed generator seeds make
// a failure repeatable.
static_assert(fst::Automaton<Dfa>);

// One automaton setting. With `transposition` a swap of neighbours costs one edit, otherwise two;
// with `prefix` a key is accepted as soon as one of its prefixes is within `distance`.
struct Mode {
  std::uint8_t distance;
  bool transposition;
  bool prefix;
};

// Twelve modes: three distances, each with both values of the two flags.
std::vector<Mode> all_modes() {
  std::vector<Mode> out;
  for (std::uint8_t d = 0; d <= 2; ++d) {
    for (const bool t : {false, true}) {
      for (const bool p : {false, true}) out.push_back({d, t, p});
    }
  }
  return out;
}

std::string describe(const Mode& m) {
  return "distance " + std::to_string(m.distance) + (m.transposition ? " swap=1" : " swap=2") +
         (m.prefix ? " prefix" : " plain");
}

// The builder is a temporary that dies at the end of its statement, so callers use the Dfa without
// it. The query must be UTF-8, or there is no automaton to return.
Dfa build(const std::string& query, const Mode& m) {
  auto dfa = LevenshteinAutomatonBuilder(m.distance, m.transposition).build_dfa(query, m.prefix);
  EXPECT_TRUE(dfa.has_value());
  return std::move(*dfa);
}

// Checks one key: acceptance, and the distance the end state reports.
void check_key(const Dfa& dfa, const std::string& query, const std::string& key, const Mode& m) {
  // Absent only for a malformed key in plain mode, which must be rejected at every distance; then
  // only acceptance and the dead state are checked.
  const auto expected = reference_distance(query, key, m.transposition, m.prefix);
  const bool within = expected && *expected <= m.distance;
  const Dfa::State end = run(dfa, key);
  ASSERT_EQ(dfa.is_match(end), within) << "query \"" << query << "\" key \"" << key << "\"";
  if (within) {
    // A match reports the true distance, marked exact, not merely that it is within the limit.
    EXPECT_EQ(dfa.distance(end), (Distance{static_cast<std::uint8_t>(*expected), true})) << key;
  } else if (expected) {
    // A lower bound for the key read so far and every key through the state.
    EXPECT_LE(dfa.distance(end).value, *expected) << key;
  }
  // The end state counts as dead exactly when it is the one state DEAD, so no second dead state
  // can hide behind another number.
  EXPECT_EQ(dfa.is_dead(end), end == Dfa::DEAD);
}

TEST(LevenshteinDfa, AgreesWithTheDistanceTableOnRandomText) {
  std::mt19937 rng(11);
  for (const Mode& m : all_modes()) {
    SCOPED_TRACE(describe(m));
    for (int q = 0; q < 40; ++q) {
      const std::string query = testing::random_word(rng, 7);
      const Dfa dfa = build(query, m);
      for (int k = 0; k < 150; ++k) {
        // A third of the keys are unrelated to the query. The others are up to three edits away,
        // one more than the largest distance, so they fall on both sides of the limit.
        const std::string key = k % 3 == 0 ? testing::random_word(rng, 9) : testing::mutate(rng, query, 3);
        check_key(dfa, query, key, m);
        // A fatal assertion leaves only check_key(), so the loops have to stop here themselves.
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

// Characters at the edges of the UTF-8 encoding lengths and around the
// surrogates, where the byte ranges of character classes split, and keys
// with random bytes spliced in.
TEST(LevenshteinDfa, BoundaryCharactersAndRandomBytes) {
  const std::uint32_t edges[] = {0x00,   0x7F,   0x80,   0x7FF,   0x800,   0xFFF,    0x1000,  0xD7FF,
                                 0xE000, 0xFFFF, 0x10000, 0x3FFFF, 0x40000, 0x10FFFF, 0xE9,   0x20AC};
  std::mt19937 rng(17);
  auto pick = [&] {
    std::uint32_t c = edges[rng() % std::size(edges)];
    // Sometimes a neighbour of an edge instead, never a surrogate.
    if (rng() % 3 == 0 && c < 0x10FFFF) ++c;
    // Stepping up from 0xD7FF gives 0xD800, a surrogate, which would make the query invalid UTF-8
    // and the build fail.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xE001;
    std::uint8_t bytes[4];
    const std::size_t n = regex::encode_utf8(c, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), n);
  };
  for (int round = 0; round < 400; ++round) {
    const Mode m{static_cast<std::uint8_t>(rng() % 3), rng() % 2 == 0, rng() % 2 == 0};
    std::string query;
    for (std::size_t i = rng() % 6; i > 0; --i) query += pick();
    const Dfa dfa = build(query, m);
    for (int k = 0; k < 40; ++k) {
      std::string key;
      // The cut is by bytes, so a piece may end inside a character. The + 1 allows the whole query
      // and keeps the modulus above zero when the query is empty.
      for (std::size_t i = rng() % 7; i > 0; --i) key += rng() % 3 == 0 ? pick() : query.substr(0, rng() % (query.size() + 1));
      if (rng() % 4 == 0 && !key.empty()) key[rng() % key.size()] = static_cast<char>(rng() % 256);
      if (rng() % 4 == 0) key.push_back(static_cast<char>(rng() % 256));
      check_key(dfa, query, key, m);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(LevenshteinDfa, NamedCases) {
  struct Case {
    const char* name;
    std::string query;
    std::string key;
    Mode mode;
    bool accepted;
  };
  // Literals such as "\xc3\xa9" "a" are split because a hex escape would otherwise take in the
  // following letter. In "ca" to "abc", swapping to "ac" and inserting "b" between would be two
  // edits, but touches swapped characters again, so the distance is 3 and the limit 2 rejects it.
  const Case cases[] = {
      {"exact at distance 0", "abc", "abc", {0, false, false}, true},
      {"one substitution at distance 0", "abc", "abd", {0, false, false}, false},
      {"distance 0 prefix is starts-with", "abc", "abcxyz", {0, false, true}, true},
      {"distance 0 prefix needs the whole text", "abc", "ab", {0, false, true}, false},
      {"swap costs one with the flag", "abcd", "abdc", {1, true, false}, true},
      {"swap costs two without it", "abcd", "abdc", {1, false, false}, false},
      {"swap within two without the flag", "abcd", "abdc", {2, false, false}, true},
      {"swap of multi-byte characters", "\xc3\xa9" "a", "a\xc3\xa9", {1, true, false}, true},
      {"no character is edited twice", "ca", "abc", {2, true, false}, false},
      {"2-byte substitution is one edit", "caf\xc3\xa9", "cafe", {1, false, false}, true},
      {"2-byte for 3-byte is one edit", "caf\xc3\xa9", "caf\xe2\x82\xac", {1, false, false}, true},
      {"same lead byte, other character", "\xc3\xa9", "\xc3\xbc", {0, false, false}, false},
      {"4-byte substitution is one edit", "\xf0\x9f\x98\x80x", "\xf0\x9f\x98\x81x", {1, false, false}, true},
      {"deleting a 4-byte character is one edit", "a\xf0\x9f\x98\x80" "b", "ab", {1, false, false}, true},
      {"empty query, two characters", "", "\xc3\xa9\xe2\x82\xac", {2, false, false}, true},
      {"empty query, three characters", "", "abc", {2, false, false}, false},
      {"empty query in prefix mode", "", "anything", {0, false, true}, true},
      {"empty key", "ab", "", {2, false, false}, true},
      {"prefix with one edit", "abc", "xbcdef", {1, false, true}, true},
      {"prefix with two edits", "abc", "xycdef", {1, false, true}, false},
      {"trailing invalid byte, plain", "abc", "abc\xff", {1, false, false}, false},
      {"trailing invalid byte, prefix", "abc", "abc\xff", {1, false, true}, true},
      {"truncated character, plain", "abc", "ab\xc3", {1, false, false}, false},
      {"truncated character, prefix", "abc", "ab\xc3", {1, false, true}, true},
      {"bad continuation, prefix", "ab", "ab\xe0\x80\x80", {0, false, true}, true},
      {"encoded surrogate", "a", "\xed\xa0\x80", {1, false, false}, false},
      {"over-long encoding", "a", "\xc0\x80", {1, false, false}, false},
      {"above U+10FFFF", "a", "\xf4\x90\x80\x80", {1, false, false}, false},
      {"stray continuation byte", "a", "\x80", {1, false, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Dfa dfa = build(c.query, c.mode);
    // The hand-written answer is checked first, then the table's, so a mistake shared by the
    // automaton and the table still shows.
    EXPECT_EQ(dfa.is_match(run(dfa, c.key)), c.accepted);
    check_key(dfa, c.query, c.key, c.mode);
  }
}

TEST(LevenshteinDfa, OnlyTheDeadStateCannotReachAMatch) {
  std::mt19937 rng(3);
  std::vector<std::string> queries = {"", "a", "abcabc", "\xc3\xa9\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"};
  for (int i = 0; i < 4; ++i) queries.push_back(testing::random_word(rng, 8));
  for (const Mode& m : all_modes()) {
    for (const std::string& query : queries) {
      SCOPED_TRACE(describe(m) + " query \"" + query + "\"");
      const Dfa dfa = build(query, m);
      const std::size_t n = dfa.state_count();
      // Backwards from the matching states over the reversed transitions.
      std::vector<std::vector<std::uint32_t>> into(n);
      // Set when a state is queued, so each is queued once even though `into` may list the same
      // source for many bytes.
      std::vector<bool> reaches(n, false);
      std::vector<std::uint32_t> work;
      for (std::uint32_t s = 0; s < n; ++s) {
        for (unsigned b = 0; b < 256; ++b) {
          const std::uint32_t t = dfa.accept(s, static_cast<std::uint8_t>(b));
          // Must hold before `t` is used as an index into `into`.
          ASSERT_LT(t, n);
          into[t].push_back(s);
        }
        if (dfa.is_match(s)) {
          reaches[s] = true;
          work.push_back(s);
        }
      }
      while (!work.empty()) {
        const std::uint32_t t = work.back();
        work.pop_back();
        for (const std::uint32_t s : into[t]) {
          if (!reaches[s]) {
            reaches[s] = true;
            work.push_back(s);
          }
        }
      }
      // Both directions matter: a live state marked dead would lose matches, and an unmarked
      // hopeless state would keep a search going for nothing.
      for (std::uint32_t s = 0; s < n; ++s) EXPECT_EQ(dfa.is_dead(s), !reaches[s]) << "state " << s;
      EXPECT_FALSE(dfa.is_match(Dfa::DEAD));
      // One more than the limit and not exact: at distance 2 the dead state reports 3, a lower
      // bound for any rejected key.
      EXPECT_EQ(dfa.distance(Dfa::DEAD), (Distance{static_cast<std::uint8_t>(m.distance + 1), false}));
    }
  }
}

TEST(LevenshteinDfa, TextThatIsNotUtf8IsAnError) {
  const LevenshteinAutomatonBuilder builder(1, false);
  const auto dfa = builder.build_dfa("ab\xff", false);
  ASSERT_FALSE(dfa.has_value());
  // The two bytes before \xff are well formed, so the error points at offset 2.
  EXPECT_EQ(dfa.error().valid_up_to, 2u);
}

TEST(LevenshteinDfa, CopiesShareTheTables) {
  const Dfa a = build("fuzzy", {2, true, false});
  const Dfa b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(b.state_count(), a.state_count());
  // "fuzy" lacks one "z", a distance of 1 within the limit of 2; the copy both walks the key and
  // judges the end state.
  EXPECT_TRUE(b.is_match(run(b, "fuzy")));
}

}  // namespace
}  // namespace tessary::levenshtein
