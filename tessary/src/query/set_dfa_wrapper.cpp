/*
 * Builds a temporary FST over the keys and copies it, breadth first from the root, into flat
 * tables owned by the result. `accept` then steps through those tables alone, so the FST is
 * dropped once the build returns.
 */
#include "tessary/src/query/set_dfa_wrapper.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "src/common/result.h"
#include "tessary/fst/fst.h"
#include "tessary/src/termdict/fst_termdict.h"

namespace tessary::query {

IoResult<SetDfaWrapper> SetDfaWrapper::from_sorted_keys(std::span<const std::vector<std::uint8_t>> keys) {
  std::vector<std::pair<std::span<const std::uint8_t>, std::uint64_t>> pairs;
  pairs.reserve(keys.size());
  for (const auto& key : keys) pairs.emplace_back(key, 0);
  auto map = fst::Map::from_iter(pairs);
  if (!map) return quorvex::make_error(termdict::fst_termdict::convert_fst_error(map.error()));

  // Number the nodes in the order they are reached from the root.
  SetDfaWrapper set;
  // From a node's address to its number, which is its index in `addresses` and later in `nodes_`.
  // The root takes 0, the state `start` returns.
  absl::flat_hash_map<std::size_t, std::uint32_t> numbers;
  std::vector<std::size_t> addresses = {map->root_addr()};
  numbers.emplace(map->root_addr(), 0);
  // The list grows during the walk, so it is indexed and its size read again on each pass;
  // iterators would be invalidated by `push_back`.
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    auto node = map->node(addresses[i]);
    if (!node) return quorvex::make_error(termdict::fst_termdict::corrupted_fst_error(node.error()));
    // `first` is the length of `inputs_` before this node's own transitions are appended.
    Node decoded{node->is_final(), static_cast<std::uint32_t>(set.inputs_.size()),
                 static_cast<std::uint32_t>(node->ntrans())};
    for (std::size_t t = 0; t < node->ntrans(); ++t) {
      const std::size_t target = node->transition_addr(t);
      // The number offered is the slot `push_back` fills next, so the emplace must come first. A
      // target already numbered keeps its number and is not queued again.
      const auto [it, fresh] = numbers.emplace(target, static_cast<std::uint32_t>(addresses.size()));
      if (fresh) addresses.push_back(target);
      set.inputs_.push_back(node->input(t));
      set.targets_.push_back(it->second);
    }
    set.nodes_.push_back(decoded);
  }
  return set;
}

SetDfaWrapper::State SetDfaWrapper::accept(const State& s, std::uint8_t b) const {
  if (!s) return std::nullopt;
  const Node& node = nodes_[*s];
  const auto begin = inputs_.begin() + node.first;
  const auto end = begin + node.count;
  const auto it = std::lower_bound(begin, end, b);
  // The search gives the first input not below `b`: with inputs 97 and 99, byte 98 lands on 99,
  // hence the equality test.
  if (it == end || *it != b) return std::nullopt;
  return targets_[node.first + static_cast<std::size_t>(it - begin)];
}

}  // namespace tessary::query
