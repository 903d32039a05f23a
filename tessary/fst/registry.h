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
  struct Entry {
    enum class Kind { Found, NotFound, Rejected };
    Kind kind = Kind::Rejected;
    // Found: the address of the equal node written before. NotFound: a cell
    // now holds a copy of the node; the caller gives its address with
    // `set_addr` once the node is written, before the next `entry` call.
    std::size_t addr = NO_ADDR;
  };

  Registry(std::size_t rows, std::size_t cells_per_row);

  [[nodiscard]] Entry entry(const BuilderNode& node);
  // Records the address of the node that the last NotFound entry stored.
  void set_addr(std::size_t addr);

  // The row a node hashes to (FNV-1a over whole 64-bit values: is_final,
  // final output, then input, output and target of each transition).
  [[nodiscard]] static std::uint64_t hash(const BuilderNode& node);

 private:
  // Per cell, in row order (most recently used first): the node's hash and
  // address (NO_ADDR = empty) and the index of its copy in `nodes_`. Kept
  // apart from the copies so that a lookup reads one small row and touches
  // a stored node only when the hashes match.
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t addr = NO_ADDR;
    std::uint32_t node = 0;
  };

  // A stored node copy. Most nodes have one or two transitions; those are
  // kept inline so that a lookup touches one cache line of copies, and only
  // larger nodes use the heap.
  struct StoredNode {
    static constexpr std::size_t INLINE = 2;
    Output final_output;
    std::uint32_t ntrans = 0;
    bool is_final = false;
    Transition inline_trans[INLINE];
    std::vector<Transition> more;

    [[nodiscard]] bool equals(const BuilderNode& node) const;
    void assign(const BuilderNode& node);
  };

  // Rows are given their cells when a node first hashes to them, so that a
  // small build does not pay for the whole table: per row, 1 + the index of
  // its first cell in `slots_`, or 0 while it has none.
  std::vector<std::uint32_t> row_cells_;
  std::vector<Slot> slots_;
  std::vector<StoredNode> nodes_;
  std::size_t rows_;
  std::size_t mru_;
  Slot* pending_ = nullptr;
};

}  // namespace tessary::fst
