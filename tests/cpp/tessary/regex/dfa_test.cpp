// The DFA against a literal, unoptimised construction over the same program:
// the same states, in the same order, with the same transitions.
#include "tessary/regex/dfa.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/regex/regex.h"

namespace tessary::regex {
namespace {

struct NaiveState {
  std::vector<std::uint32_t> insts;
  std::vector<std::uint32_t> next;
  bool is_match = false;
};

// Adds every instruction reachable from a without reading a byte, depth first, with the x branch
// of a Split before the y branch. The order of insertion matters, as it becomes part of the
// state's identity. The membership check also ends the cycles that repetitions make.
void closure(const std::vector<Inst>& prog, std::uint32_t a, std::vector<std::uint32_t>& set) {
  while (true) {
    if (std::find(set.begin(), set.end(), a) != set.end()) return;
    set.push_back(a);
    if (prog[a].op == Inst::Op::Jump) {
      a = prog[a].x;
    } else if (prog[a].op == Inst::Op::Split) {
      closure(prog, prog[a].x, set);
      a = prog[a].y;
    } else {
      return;
    }
  }
}

// Builds the states from instruction 0 on and numbers them as they are first met, so the start is
// state 0. The test compares these numbers, so the stack order and the rising order of bytes must
// match those of the real DFA.
std::vector<NaiveState> naive(const std::vector<Inst>& prog) {
  std::vector<NaiveState> states;
  std::map<std::vector<std::uint32_t>, std::uint32_t> cache;
  const auto state_of = [&](const std::vector<std::uint32_t>& set) -> std::optional<std::uint32_t> {
    std::vector<std::uint32_t> key;
    bool m = false;
    for (const std::uint32_t a : set) {
      // Only instructions that read a byte or accept tell states apart; Jump and Split have
      // already been followed by closure. An empty key means that nothing can match any more,
      // which is NO_STATE and not a state of its own.
      if (prog[a].op == Inst::Op::Match || prog[a].op == Inst::Op::Range) key.push_back(a);
      m = m || prog[a].op == Inst::Op::Match;
    }
    if (key.empty()) return std::nullopt;
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    states.push_back(NaiveState{key, std::vector<std::uint32_t>(256, NO_STATE), m});
    cache.emplace(key, static_cast<std::uint32_t>(states.size() - 1));
    return static_cast<std::uint32_t>(states.size() - 1);
  };
  std::vector<std::uint32_t> start;
  closure(prog, 0, start);
  std::vector<std::uint32_t> stack = {*state_of(start)};
  std::vector<bool> seen(100000, false);
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    for (std::uint32_t b = 0; b < 256; ++b) {
      std::vector<std::uint32_t> next;
      // A copy, because state_of may append to states and move its elements while the loop is
      // still reading the list.
      const auto insts = states[s].insts;
      for (const std::uint32_t a : insts) {
        // A Range that takes the byte passes control to the instruction after it.
        if (prog[a].op == Inst::Op::Range && prog[a].lo <= b && b <= prog[a].hi) closure(prog, a + 1, next);
      }
      const auto t = state_of(next);
      states[s].next[b] = t ? *t : NO_STATE;
      // The start is not marked at first, so it may be handled a second time when a transition
      // leads back to it; this only writes the same transitions again.
      if (t && !seen[*t]) {
        seen[*t] = true;
        stack.push_back(*t);
      }
    }
  }
  return states;
}

TEST(Dfa, SameStatesAsTheLiteralConstruction) {
  for (const char* pattern : {"a|b", "(a|b)*c", "[a-c][0-9]+", ".{2}", "\\d{2,3}x?", "(?i)stra(ss|\xc3\x9f)e",
                              "(()?){0,50}a", "(ab|a)(bc|c)", "[^a]*b", "\\p{Greek}?\xc3\xa9+"}) {
    SCOPED_TRACE(pattern);
    auto re = Regex::new_regex(pattern);
    ASSERT_TRUE(re.has_value());
    const auto expected = naive(re->dfa().insts);
    const auto& got = re->dfa().states;
    // The sizes must agree before the loop indexes both lists with one counter.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].insts, expected[i].insts) << i;
      EXPECT_EQ(got[i].is_match, expected[i].is_match) << i;
      EXPECT_EQ(std::vector<std::uint32_t>(got[i].next.begin(), got[i].next.end()), expected[i].next) << i;
    }
  }
}

TEST(SparseSet, InsertionOrderMembershipAndClear) {
  SparseSet set(10);
  for (const std::uint32_t v : {7u, 2u, 9u}) set.insert(v);
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(set.at(0), 7u);
  EXPECT_EQ(set.at(2), 9u);
  EXPECT_TRUE(set.contains(2));
  EXPECT_FALSE(set.contains(3));
  set.clear();
  EXPECT_FALSE(set.contains(7));
  set.insert(3);
  EXPECT_TRUE(set.contains(3));
  // A value from before the clear must stay out, even after a new one has been inserted.
  EXPECT_FALSE(set.contains(2));
}

}  // namespace
}  // namespace tessary::regex
