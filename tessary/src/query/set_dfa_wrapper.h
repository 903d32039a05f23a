// An exact set of keys as an automaton: an FST set over the keys, walked
// node by node. A key is accepted exactly when it is in the set; the state
// is the FST node reached, absent (dead, and staying dead) once a byte has
// no transition.
//
// The FST's nodes are decoded once, when the set is built, into a table of
// their transitions (state = a node's number in it), so that each step of
// a dictionary stream is one search among a node's inputs rather than a
// node decode.
//
// Thread safety: immutable; shared by pointer between a weight and the
// term streams of every segment, from any thread. Running it cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessary/common/writer.h"

namespace tessary::query {

class SetDfaWrapper {
 public:
  using State = std::optional<std::uint32_t>;

  // The set of `keys`, which must strictly increase; an FST builder error
  // (keys out of order or repeated) is an I/O error.
  [[nodiscard]] static IoResult<SetDfaWrapper> from_sorted_keys(std::span<const std::vector<std::uint8_t>> keys);

  [[nodiscard]] State start() const { return 0; }
  [[nodiscard]] bool is_match(const State& s) const { return s && nodes_[*s].is_final; }
  [[nodiscard]] State accept(const State& s, std::uint8_t b) const;
  [[nodiscard]] bool is_dead(const State& s) const { return !s.has_value(); }

  // The number of FST nodes (the root included).
  [[nodiscard]] std::size_t num_states() const noexcept { return nodes_.size(); }

 private:
  struct Node {
    bool is_final = false;
    // The node's transitions: inputs_[first .. first + count), ascending,
    // with their targets at the same places of targets_.
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };

  SetDfaWrapper() = default;

  std::vector<Node> nodes_;
  std::vector<std::uint8_t> inputs_;
  std::vector<std::uint32_t> targets_;
};

}  // namespace tessary::query
