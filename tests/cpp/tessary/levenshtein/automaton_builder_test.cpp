// The process-wide builder table: every cell built once, also when eight
// threads ask for all cells at the same moment, and cells independent.
#include <array>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessary/levenshtein/automaton_builder.h"
#include "tests/cpp/tessary/levenshtein/reference.h"

namespace tessary::levenshtein {
namespace {

constexpr std::size_t CELLS = AutomatonBuilderTable::ROWS * 2;

std::uint8_t distance_of(std::size_t cell) { return static_cast<std::uint8_t>(cell / 2); }
bool transposition_of(std::size_t cell) { return cell % 2 == 1; }

TEST(AutomatonBuilderConcurrency, EachCellIsBuiltOnceWhenEightThreadsAskAtOnce) {
  constexpr std::size_t THREADS = 8;
  std::latch go(THREADS);
  std::vector<std::array<const LevenshteinAutomatonBuilder*, CELLS>> seen(THREADS);
  std::vector<int> matched(THREADS, 0);
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        // Each thread walks the cells from a different one, so first uses
        // of every cell collide.
        for (std::size_t i = 0; i < CELLS; ++i) {
          const std::size_t cell = (i + t) % CELLS;
          const LevenshteinAutomatonBuilder* b = AUTOMATON_BUILDER.get(distance_of(cell), transposition_of(cell));
          seen[t][cell] = b;
          if (b == nullptr) continue;
          // Many threads build from one builder at once.
          auto dfa = b->build_dfa("th\xc3\xa9", false);
          if (dfa.has_value() && dfa->is_match(testing::run(*dfa, "th\xc3\xa9"))) ++matched[t];
        }
      });
    }
  }
  for (std::size_t cell = 0; cell < CELLS; ++cell) {
    SCOPED_TRACE("cell " + std::to_string(cell));
    EXPECT_EQ(AUTOMATON_BUILDER.builds_for_testing(distance_of(cell), transposition_of(cell)), 1u);
    ASSERT_NE(seen[0][cell], nullptr);
    EXPECT_EQ(seen[0][cell]->max_distance(), distance_of(cell));
    EXPECT_EQ(seen[0][cell]->transposition_cost_one(), transposition_of(cell));
    for (std::size_t t = 1; t < THREADS; ++t) EXPECT_EQ(seen[t][cell], seen[0][cell]);
  }
  for (std::size_t t = 0; t < THREADS; ++t) EXPECT_EQ(matched[t], static_cast<int>(CELLS));
  // Later requests reuse the cells.
  EXPECT_EQ(AUTOMATON_BUILDER.get(1, false), seen[0][2]);
  EXPECT_EQ(AUTOMATON_BUILDER.builds_for_testing(1, false), 1u);
}

TEST(AutomatonBuilderTable, CellsWithDistanceTwoDifferInTheirFlag) {
  const LevenshteinAutomatonBuilder* one = AUTOMATON_BUILDER.get(2, true);
  const LevenshteinAutomatonBuilder* two = AUTOMATON_BUILDER.get(2, false);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_NE(one, two);
  // "badc" is two swaps from "abcd": within 2 only when a swap costs one.
  auto with = one->build_dfa("abcd", false);
  auto without = two->build_dfa("abcd", false);
  ASSERT_TRUE(with.has_value() && without.has_value());
  EXPECT_TRUE(with->is_match(testing::run(*with, "badc")));
  EXPECT_FALSE(without->is_match(testing::run(*without, "badc")));
}

TEST(AutomatonBuilderTable, DistancesFromThreeHaveNoCell) {
  for (const unsigned d : {3u, 4u, 255u}) {
    EXPECT_EQ(AUTOMATON_BUILDER.get(static_cast<std::uint8_t>(d), false), nullptr);
    EXPECT_EQ(AUTOMATON_BUILDER.get(static_cast<std::uint8_t>(d), true), nullptr);
  }
}

}  // namespace
}  // namespace tessary::levenshtein
