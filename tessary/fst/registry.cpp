/*
 * Looks a builder node up by hash in one row of the table, and either returns the address of an
 * equal node or stores a copy in the row's least recently used cell. Slots move within a row while
 * the copies stay in place, tied to them by index. A NotFound entry leaves its cell pending until
 * `set_addr` supplies the address; a cell without one never matches.
 */
#include "tessary/fst/registry.h"

#include <algorithm>

namespace tessary::fst {

namespace {

constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ULL;
constexpr std::uint64_t FNV_PRIME = 1099511628211ULL;

}  // namespace

Registry::Registry(std::size_t rows, std::size_t cells_per_row)
    : rows_(rows), mru_(cells_per_row) {
  // With zero rows or cells the table stays empty, and `entry` answers Rejected before it would
  // take a modulo by `rows_`.
  if (rows * cells_per_row != 0) row_cells_.resize(rows);
}

std::uint64_t Registry::hash(const BuilderNode& node) {
  std::uint64_t h = FNV_OFFSET;
  const auto mix = [&h](std::uint64_t v) { h = (h ^ v) * FNV_PRIME; };
  mix(node.is_final ? 1 : 0);
  mix(node.final_output.value());
  for (const Transition& t : node.trans) {
    mix(t.inp);
    mix(t.out.value());
    mix(static_cast<std::uint64_t>(t.addr));
  }
  return h;
}

Registry::Entry Registry::entry(const BuilderNode& node) {
  pending_ = nullptr;
  if (row_cells_.empty()) return Entry{};
  const std::uint64_t h = hash(node);
  // The usual table size as a constant lets the compiler avoid a division.
  const std::size_t row = static_cast<std::size_t>(rows_ == REGISTRY_ROWS ? h % REGISTRY_ROWS : h % rows_);
  if (row_cells_[row] == 0) {
    const std::size_t start = slots_.size();
    slots_.resize(start + mru_);
    nodes_.resize(start + mru_);
    for (std::size_t i = start; i < slots_.size(); ++i) slots_[i].node = static_cast<std::uint32_t>(i);
    // Plus one because 0 means no cells: with two cells per row, the second row used starts at
    // slot 2 and stores 3.
    row_cells_[row] = static_cast<std::uint32_t>(start + 1);
  }
  Slot* const first = slots_.data() + (row_cells_[row] - 1);
  Slot* const last = first + mru_;
  for (Slot* c = first; c != last; ++c) {
    if (c->addr != NO_ADDR && c->hash == h && nodes_[c->node].equals(node)) {
      const std::size_t addr = c->addr;
      if (c != first) std::rotate(first, c, c + 1);
      return Entry{Entry::Kind::Found, addr};
    }
  }
  // The least recently used cell takes the node and becomes the first.
  std::rotate(first, last - 1, last);
  // The rotation carried the evicted slot's `node` index to the front, so only the evicted copy is
  // overwritten.
  nodes_[first->node].assign(node);
  first->hash = h;
  first->addr = NO_ADDR;
  pending_ = first;
  return Entry{Entry::Kind::NotFound, NO_ADDR};
}

bool Registry::StoredNode::equals(const BuilderNode& node) const {
  if (ntrans != node.trans.size() || is_final != node.is_final || final_output != node.final_output) return false;
  // `more` may still hold transitions of an earlier, larger node, so `ntrans` decides which
  // storage counts.
  if (ntrans <= INLINE) return std::equal(node.trans.begin(), node.trans.end(), inline_trans);
  return std::equal(node.trans.begin(), node.trans.end(), more.begin());
}

void Registry::StoredNode::assign(const BuilderNode& node) {
  final_output = node.final_output;
  is_final = node.is_final;
  ntrans = static_cast<std::uint32_t>(node.trans.size());
  if (ntrans <= INLINE) {
    std::copy(node.trans.begin(), node.trans.end(), inline_trans);
  } else {
    more.assign(node.trans.begin(), node.trans.end());
  }
}

void Registry::set_addr(std::size_t addr) {
  if (pending_ == nullptr) return;
  pending_->addr = addr;
  pending_ = nullptr;
}

}  // namespace tessary::fst
