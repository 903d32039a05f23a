/*
 * Helpers for automaton weights: the exclusive upper key of a prefix scan and the explain error.
 */
#include "tessary/src/query/automaton_weight.h"

namespace tessary::query {

std::optional<std::vector<std::uint8_t>> prefix_end(std::span<const std::uint8_t> prefix) {
  std::vector<std::uint8_t> end(prefix.begin(), prefix.end());
  while (!end.empty() && end.back() == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  // Cannot wrap, as trailing 0xFF bytes are gone: 61 FF becomes 62.
  ++end.back();
  return end;
}

TessaryError document_does_not_exist() { return TessaryError::invalid_argument("Document does not exist"); }

}  // namespace tessary::query
