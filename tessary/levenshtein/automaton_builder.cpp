#include "tessary/levenshtein/automaton_builder.h"

#include <type_traits>

namespace tessary::levenshtein {

// Constant-initialised and never torn down: no thread can find a cell gone,
// whatever the order of static destruction at exit.
static_assert(std::is_trivially_destructible_v<AutomatonBuilderTable>);

constinit AutomatonBuilderTable AUTOMATON_BUILDER;

const LevenshteinAutomatonBuilder* AutomatonBuilderTable::get(std::uint8_t distance, bool transposition_cost_one) {
  if (distance >= ROWS) return nullptr;
  Cell& cell = cells_[std::size_t{distance} * 2 + (transposition_cost_one ? 1 : 0)];
  std::call_once(cell.once, [&] {
    cell.builder = new LevenshteinAutomatonBuilder(distance, transposition_cost_one);
    cell.builds.fetch_add(1, std::memory_order_relaxed);
  });
  return cell.builder;
}

std::size_t AutomatonBuilderTable::builds_for_testing(std::uint8_t distance, bool transposition_cost_one) {
  if (distance >= ROWS) return 0;
  Cell& cell = cells_[std::size_t{distance} * 2 + (transposition_cost_one ? 1 : 0)];
  return cell.builds.load(std::memory_order_relaxed);
}

}  // namespace tessary::levenshtein
