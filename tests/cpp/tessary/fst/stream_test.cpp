// Range streams, automaton searches and the stream union.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessary/fst/fst.h"
#include "tessary/fst/union.h"
#include "tests/cpp/tessary/fst/fst_test_util.h"

namespace tessary::fst {
namespace {

using testing::build_map;
using testing::collect;
using testing::Pairs;

// These tests check which keys come out of streams, and in what order, when a range, an automaton
// or a union shapes the walk. run_range turns a RangeCase into builder calls and drains the
// stream, so the bound tests are plain tables. Small automata defined here drive map.search and
// show which branches are entered. The union tests push streams into an OpBuilder and drain the
// merged rows, where each output carries the position at which its stream was pushed.
std::vector<std::string> keys_of(const Pairs& pairs) {
  std::vector<std::string> keys;
  for (const auto& p : pairs) keys.push_back(p.first);
  return keys;
}

// A bound of nullopt leaves that side open. Otherwise the char picks the builder call: 'i' gives
// ge or le, and 'e' gives gt or lt.
struct RangeCase {
  const char* name;
  std::optional<std::pair<char, std::string>> lo;  // 'i' included, 'e' excluded
  std::optional<std::pair<char, std::string>> hi;
  std::vector<std::string> expected;
};

// Returns only the keys, after checking that the stream ended without corruption and that one more
// next() still yields nothing.
std::vector<std::string> run_range(const Map& map, const RangeCase& c) {
  auto b = map.range();
  if (c.lo) {
    if (c.lo->first == 'i') {
      b.ge(c.lo->second);
    } else {
      b.gt(c.lo->second);
    }
  }
  if (c.hi) {
    if (c.hi->first == 'i') {
      b.le(c.hi->second);
    } else {
      b.lt(c.hi->second);
    }
  }
  auto s = std::move(b).into_stream();
  auto got = collect(s);
  EXPECT_FALSE(s.corrupted());
  // Exhausted streams stay exhausted.
  EXPECT_FALSE(s.next().has_value());
  return keys_of(got);
}

TEST(FstStream, RangeBounds) {
  const Map map = build_map({{"a", 1}, {"b", 2}, {"ba", 3}, {"c", 4}});
  // Absent bounds test where the walk resumes. "bb" shares its first byte with "b" and "ba", but
  // both sort below it, so the first key is "c". "b\x01" falls between "b" and "ba", so "b" is
  // dropped and "ba" is kept.
  const std::vector<RangeCase> cases = {
      {"all", std::nullopt, std::nullopt, {"a", "b", "ba", "c"}},
      {"ge b", std::pair{'i', "b"}, std::nullopt, {"b", "ba", "c"}},
      {"gt b", std::pair{'e', "b"}, std::nullopt, {"ba", "c"}},
      {"lt ba", std::nullopt, std::pair{'e', "ba"}, {"a", "b"}},
      {"le ba", std::nullopt, std::pair{'i', "ba"}, {"a", "b", "ba"}},
      {"ge bb (absent)", std::pair{'i', "bb"}, std::nullopt, {"c"}},
      {"ge 0 (below all)", std::pair{'i', "0"}, std::nullopt, {"a", "b", "ba", "c"}},
      {"ge d (above all)", std::pair{'i', "d"}, std::nullopt, {}},
      {"gt c (last key)", std::pair{'e', "c"}, std::nullopt, {}},
      {"ge c", std::pair{'i', "c"}, std::nullopt, {"c"}},
      {"ge a le a", std::pair{'i', "a"}, std::pair{'i', "a"}, {"a"}},
      {"gt a lt c", std::pair{'e', "a"}, std::pair{'e', "c"}, {"b", "ba"}},
      {"ge b lt b (empty)", std::pair{'i', "b"}, std::pair{'e', "b"}, {}},
      {"ge bab (absent, below ba's end)", std::pair{'i', "b\x01"}, std::nullopt, {"ba", "c"}},
      {"gt ba", std::pair{'e', "ba"}, std::nullopt, {"c"}},
      {"le bz", std::nullopt, std::pair{'i', "bz"}, {"a", "b", "ba"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_range(map, c), c.expected) << c.name;
}

TEST(FstStream, EmptyKeyRules) {
  const Map with_empty = build_map({{"", 7}, {"a", 1}, {"b", 2}});
  // The empty key sorts before all others. An excluded lower bound of "" therefore drops just that
  // key, an excluded upper bound of "" leaves nothing, and an included one leaves only the empty
  // key.
  const std::vector<RangeCase> cases = {
      {"unbounded", std::nullopt, std::nullopt, {"", "a", "b"}},
      {"ge empty", std::pair{'i', ""}, std::nullopt, {"", "a", "b"}},
      {"gt empty", std::pair{'e', ""}, std::nullopt, {"a", "b"}},
      {"lt empty", std::nullopt, std::pair{'e', ""}, {}},
      {"le empty", std::nullopt, std::pair{'i', ""}, {""}},
      {"ge a", std::pair{'i', "a"}, std::nullopt, {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run_range(with_empty, c), c.expected) << c.name;

  auto s = with_empty.stream();
  // The empty key arrives as an ordinary first item with its output, so an item with an empty key
  // must not be taken for the end of the stream.
  auto first = s.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->key.empty());
  EXPECT_EQ(first->output.value(), 7U);

  const Map only_empty = build_map({{"", 3}});
  auto s2 = only_empty.stream();
  EXPECT_EQ(collect(s2), (Pairs{{"", 3}}));

  // With no keys the stream ends at once, unlike the map above, whose one key is empty.
  const Map none = build_map({});
  auto s3 = none.stream();
  EXPECT_EQ(collect(s3), Pairs{});
}

// Accepts the keys that start with `prefix`; dead as soon as a byte leaves
// it. Counts the transitions it is asked to follow.
struct PrefixAutomaton {
  using State = std::optional<std::size_t>;  // bytes of the prefix matched; none = dead
  std::string prefix;
  // Held by shared pointer so that copies of the automaton add to one counter, which the test
  // reads through its own object. It also lets the const accept count.
  std::shared_ptr<int> accepts = std::make_shared<int>(0);

  State start() const { return std::size_t{0}; }
  // With an empty prefix the start state 0 already matches, so every key is accepted, the empty
  // one included.
  bool is_match(const State& s) const { return s && *s >= prefix.size(); }
  State accept(const State& s, std::uint8_t b) const {
    // Counted before the dead check, so a step taken from a dead state would show up in the total
    // too.
    ++*accepts;
    if (!s) return std::nullopt;
    // Once the prefix is complete the state stays as it is. This also keeps the index into prefix
    // below in range.
    if (*s >= prefix.size()) return s;
    // char may be signed, so without the cast a prefix byte of 0x80 or above would not equal the
    // same value in b.
    if (static_cast<std::uint8_t>(prefix[*s]) != b) return std::nullopt;
    return *s + 1;
  }
  bool is_dead(const State& s) const { return !s.has_value(); }
};

// Accepts the keys containing byte `b`; never dead.
struct ContainsByte {
  using State = bool;
  std::uint8_t byte;
  State start() const { return false; }
  bool is_match(State s) const { return s; }
  // Once the byte has been seen the state stays true for the rest of the key.
  State accept(State s, std::uint8_t b) const { return s || b == byte; }
  bool is_dead(State) const { return false; }
};

TEST(FstStream, AutomataFilterKeysAndDeadStatesPruneSubtrees) {
  Pairs pairs;
  for (char c = 'a'; c <= 'z'; ++c) {
    // The four-digit numbers, 1000 to 1049, keep the keys in sorted order as the builder requires.
    // Each output is the key's position in the list, from 0 to 1299.
    for (int i = 0; i < 50; ++i) pairs.emplace_back(std::string(1, c) + std::to_string(1000 + i), pairs.size());
  }
  const Map map = build_map(pairs);

  PrefixAutomaton p{"q1"};
  auto s = map.search(p).into_stream();
  const auto got = collect(s);
  ASSERT_EQ(got.size(), 50U);
  for (const auto& [k, v] : got) {
    EXPECT_EQ(k.substr(0, 2), "q1");
    EXPECT_EQ(map.get(k).value(), std::optional<std::uint64_t>(v));
  }
  // 26 root transitions, then only the q subtree (4 more bytes under "q1"
  // for 50 keys, plus the one byte '1'): far fewer than the 26 * 50 * 5
  // transitions of a full walk.
  EXPECT_LT(*p.accepts, 26 + 1 + 50 * 4 + 10);

  // The automaton and a range narrow together.
  auto s2 = map.search(ContainsByte{'7'}).ge("x").lt("y1010").into_stream();
  const auto got2 = collect(s2);
  // The expected keys come from a plain filter over the input: x1007, x1017, x1027, x1037, x1047
  // and y1007.
  std::vector<std::string> expected;
  for (const auto& [k, v] : pairs) {
    if (k >= "x" && k < "y1010" && k.find('7') != std::string::npos) expected.push_back(k);
  }
  EXPECT_EQ(keys_of(got2), expected);
}

// Matches every key of at most `max_len` bytes and is dead at that length:
// a state that is dead and matching at once.
struct AtMostLength {
  using State = std::size_t;
  std::size_t max_len;
  State start() const { return 0; }
  bool is_match(State s) const { return s <= max_len; }
  State accept(State s, std::uint8_t) const { return s + 1; }
  bool is_dead(State s) const { return s >= max_len; }
};

// Dead branches are passed over without being entered: what is yielded
// stays the same, a dead state that matches included, and an upper bound
// still cuts the walk where a dead branch would have crossed it.
TEST(FstStream, DeadBranchesAreSkippedWithTheSameKeys) {
  const Map map = build_map({{"a", 0}, {"ab", 1}, {"abc", 2}, {"b", 3}, {"bcd", 4}, {"c1", 5}, {"c2", 6}});
  // "ab" reaches state 2, which matches and is dead: the key is yielded, but "abc" below it is not
  // visited. "bcd" is cut off at "bc" in the same way.
  auto shortest = map.search(AtMostLength{2}).into_stream();
  EXPECT_EQ(keys_of(collect(shortest)), (std::vector<std::string>{"a", "ab", "b", "c1", "c2"}));
  // Under "c" the branches a and b are both dead. Passing over b must still notice the upper bound
  // "b" and stop, or the walk would go on to c1 and c2.
  auto bounded = map.search(PrefixAutomaton{"c"}).lt("b").into_stream();
  EXPECT_EQ(collect(bounded), Pairs{});
  auto below = map.search(PrefixAutomaton{"c"}).lt("c2").into_stream();
  EXPECT_EQ(keys_of(collect(below)), (std::vector<std::string>{"c1"}));
  // The lower bound lies inside the dead branch a, so the walk has to leave it and go on with b.
  // "c1" is within the range but fails the prefix.
  auto above = map.search(PrefixAutomaton{"b"}).ge("ab").le("c1").into_stream();
  EXPECT_EQ(keys_of(collect(above)), (std::vector<std::string>{"b", "bcd"}));
}

TEST(FstStream, AutomatonDecidesOnTheEmptyKey) {
  const Map map = build_map({{"", 1}, {"ab", 2}, {"b", 3}});
  auto s = map.search(ContainsByte{'b'}).into_stream();
  // The start state is false, so the empty key is left out although the stream passes through it.
  EXPECT_EQ(keys_of(collect(s)), (std::vector<std::string>{"ab", "b"}));
  auto s2 = map.search(PrefixAutomaton{""}).into_stream();
  EXPECT_EQ(keys_of(collect(s2)), (std::vector<std::string>{"", "ab", "b"}));
  // A dead start state yields nothing below the root.
  auto s3 = map.search(PrefixAutomaton{"zz"}).into_stream();
  EXPECT_EQ(collect(s3), Pairs{});
}

TEST(FstStream, OutlivesItsFst) {
  std::optional<StreamWithState<AlwaysMatch>> s;
  {
    const Map map = build_map({{"x", 1}, {"y", 2}});
    // The stream is moved out of the scope that owns the Map, so it must keep the bytes it reads
    // alive by itself.
    s.emplace(map.stream());
  }
  EXPECT_EQ(collect(*s), (Pairs{{"x", 1}, {"y", 2}}));
}

// A union row copied into owned storage, so that whole results can be compared after the union has
// moved on. Each IndexedValue is the stream's position, then its output.
struct UnionRow {
  std::string key;
  std::vector<IndexedValue> outs;
  friend bool operator==(const UnionRow&, const UnionRow&) = default;
};

std::vector<UnionRow> drain(Union& u) {
  std::vector<UnionRow> rows;
  while (auto item = u.next()) {
    rows.push_back(UnionRow{std::string(item->key.begin(), item->key.end()),
                            std::vector<IndexedValue>(item->outs.begin(), item->outs.end())});
  }
  return rows;
}

TEST(FstUnion, MergesKeysWithOutputsInPopOrder) {
  const Map m0 = build_map({{"a", 1}, {"c", 2}});
  const Map m1 = build_map({{"a", 5}, {"b", 7}});
  OpBuilder op;
  op.push(m0.stream());
  op.push(m1.stream());
  Union u = std::move(op).into_union();
  // Both streams hold "a", which gives one row with both outputs. {1, 5} means output 5 from the
  // stream pushed second.
  EXPECT_EQ(drain(u), (std::vector<UnionRow>{{"a", {{0, 1}, {1, 5}}}, {"b", {{1, 7}}}, {"c", {{0, 2}}}}));
  EXPECT_FALSE(u.next().has_value());
  EXPECT_FALSE(u.corrupted());

  // With the smaller output in the second stream, it comes first.
  const Map n0 = build_map({{"a", 5}});
  const Map n1 = build_map({{"a", 1}});
  OpBuilder op2;
  op2.push(n0.stream());
  op2.push(n1.stream());
  Union u2 = std::move(op2).into_union();
  // Within a row the outputs are ordered by value first, so {1, 1} comes before {0, 5} although
  // its stream was pushed later.
  EXPECT_EQ(drain(u2), (std::vector<UnionRow>{{"a", {{1, 1}, {0, 5}}}}));

  Union empty = OpBuilder().into_union();
  EXPECT_FALSE(empty.next().has_value());
}

TEST(FstUnion, RangedStreamsAndEmptyKeys) {
  const Map m0 = build_map({{"", 3}, {"b", 1}, {"d", 2}});
  const Map m1 = build_map({{"", 3}, {"c", 9}, {"d", 2}});
  OpBuilder op;
  // The range drops the empty key of m0, so the first row has an output from stream 1 only. The
  // stream keeps index 0 all the same. For "d" both outputs are 2, and the tie is settled by the
  // lower index.
  op.push(m0.range().ge("b").into_stream());
  op.push(m1.stream());
  Union u = std::move(op).into_union();
  EXPECT_EQ(drain(u),
            (std::vector<UnionRow>{{"", {{1, 3}}}, {"b", {{0, 1}}}, {"c", {{1, 9}}}, {"d", {{0, 2}, {1, 2}}}}));
}

}  // namespace
}  // namespace tessary::fst
