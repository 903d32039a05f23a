// The builder's cache of recently written nodes, through which identical
// suffixes are written once.
//
// A fixed table of rows x cells; a node hashes to one row, whose cells are
// kept most recently used first. It is a cache, not a complete map: a node
// whose row has since been filled by others is written again, which costs
// only size. The hash decides which nodes are shared and therefore the exact
// output bytes, so it must not change.
//
// Thread safety: owned by one builder, used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessary/fst/node.h"

namespace tessary::fst {

inline constexpr std::size_t REGISTRY_ROWS = 10000;
inline constexpr std::size_t REGISTRY_CELLS_PER_ROW = 2;

// A node as the builder holds it before it is written.
struct BuilderNode {
  std::vector<Transition> trans;
  Output final_output;
  bool is_final = false;

  friend bool operator==(const BuilderNode&, const BuilderNode&) = default;
};

class Registry {
 public:
  struct Cell {
    BuilderNode node;
    // NO_ADDR marks an empty cell.
    std::size_t addr = NO_ADDR;
  };
  struct Entry {
    enum class Kind { Found, NotFound, Rejected };
    Kind kind = Kind::Rejected;
    // Found: the address of the equal node written before.
    std::size_t addr = NO_ADDR;
    // NotFound: the cell now holding a copy of the node; the caller sets its
    // address once the node is written. Valid until the next `entry` call.
    Cell* cell = nullptr;
  };

  Registry(std::size_t rows, std::size_t cells_per_row);

  [[nodiscard]] Entry entry(const BuilderNode& node);

  // The row a node hashes to (FNV-1a over whole 64-bit values: is_final,
  // final output, then input, output and target of each transition).
  [[nodiscard]] static std::uint64_t hash(const BuilderNode& node);

 private:
  std::vector<Cell> table_;
  std::size_t rows_;
  std::size_t mru_;
};

}  // namespace tessary::fst
