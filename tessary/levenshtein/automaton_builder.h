// The process-wide table of automaton builders, one per maximum distance
// (0, 1, 2) and transposition flag.
//
// A cell is built the first time some thread asks for it, and only then;
// threads asking for a cell while it is being built wait for it, and a built
// cell is read without locking. Cells are independent: building one never
// waits for another. Built builders live until the process ends: they are
// never released, so threads still running at exit may use them.
//
// Thread safety: `get` and `builds_for_testing` may be called from any
// number of threads at once. Nothing here fails: a distance without a row is
// answered with null.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "tessary/levenshtein/builder.h"

namespace tessary::levenshtein {

class AutomatonBuilderTable {
 public:
  // Rows of the table: the distances 0 to ROWS - 1 are accepted.
  static constexpr std::size_t ROWS = 3;

  constexpr AutomatonBuilderTable() = default;
  AutomatonBuilderTable(const AutomatonBuilderTable&) = delete;
  AutomatonBuilderTable& operator=(const AutomatonBuilderTable&) = delete;

  // The builder of cell (distance, transposition_cost_one), built on first
  // use; null when distance >= ROWS.
  [[nodiscard]] const LevenshteinAutomatonBuilder* get(std::uint8_t distance, bool transposition_cost_one);

  // Test hook: how many times the cell has been built (0 or 1).
  [[nodiscard]] std::size_t builds_for_testing(std::uint8_t distance, bool transposition_cost_one);

 private:
  struct Cell {
    std::once_flag once;
    // Written once inside `once`, leaked on purpose.
    const LevenshteinAutomatonBuilder* builder = nullptr;
    std::atomic<std::size_t> builds{0};
  };
  std::array<Cell, ROWS * 2> cells_{};
};

extern constinit AutomatonBuilderTable AUTOMATON_BUILDER;

}  // namespace tessary::levenshtein
