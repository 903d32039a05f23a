// The header and footer values of an FST and node access over its bytes.
//
// Thread safety: an immutable value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tessary/fst/error.h"
#include "tessary/fst/node.h"

namespace tessary::fst {

// The format version written by the builder; versions 1 and 2 are read.
inline constexpr std::uint64_t VERSION = 2;

struct FstMeta {
  std::uint64_t version = VERSION;
  std::size_t root_addr = EMPTY_FINAL_ADDR;
  std::uint64_t ty = 0;
  // Number of keys, from the footer.
  std::size_t len = 0;

  // The node at `addr` of `data` (the FST bytes).
  [[nodiscard]] Result<Node> node(std::size_t addr, std::span<const std::uint8_t> data) const {
    return node_new(version, addr, data);
  }
  [[nodiscard]] Result<Node> root(std::span<const std::uint8_t> data) const { return node(root_addr, data); }

  // The output of the empty key when the root is final, else none: address
  // 0 gives 0, a final AnyTrans root its final output. A root address
  // outside the data gives none (the stream walking it then reports the
  // damage).
  [[nodiscard]] std::optional<Output> empty_final_output(std::span<const std::uint8_t> data) const;
};

}  // namespace tessary::fst
