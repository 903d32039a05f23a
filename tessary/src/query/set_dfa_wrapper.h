// An exact set of keys as an automaton: an FST map over the keys (outputs
// 0), walked node by node. A key is accepted exactly when it is in the set;
// the state is the address of the FST node reached, absent (dead, and
// staying dead) once a byte has no transition.
//
// Thread safety: immutable; shared by pointer between a weight and the
// term streams of every segment, from any thread. Running it cannot fail:
// its FST is built in memory by `from_sorted_keys`, so a node that cannot
// be decoded (which would be a fault of this code) reads as dead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessary/common/io_error.h"
#include "tessary/fst/fst.h"

namespace tessary::query {

class SetDfaWrapper {
 public:
  using State = std::optional<std::size_t>;

  // The set of `keys`, which must strictly increase; an FST builder error
  // (keys out of order or repeated) is an I/O error.
  [[nodiscard]] static IoResult<SetDfaWrapper> from_sorted_keys(std::span<const std::vector<std::uint8_t>> keys);

  explicit SetDfaWrapper(fst::Map map) : map_(std::move(map)) {}

  [[nodiscard]] State start() const { return map_.root_addr(); }
  [[nodiscard]] bool is_match(const State& s) const;
  [[nodiscard]] State accept(const State& s, std::uint8_t b) const;
  [[nodiscard]] bool is_dead(const State& s) const { return !s.has_value(); }

  [[nodiscard]] const fst::Map& map() const noexcept { return map_; }

 private:
  fst::Map map_;
};

}  // namespace tessary::query
