#include "tessary/fst/registry.h"

#include <algorithm>

namespace tessary::fst {

namespace {

constexpr std::uint64_t FNV_OFFSET = 14695981039346656037ULL;
constexpr std::uint64_t FNV_PRIME = 1099511628211ULL;

}  // namespace

Registry::Registry(std::size_t rows, std::size_t cells_per_row)
    : table_(rows * cells_per_row), rows_(rows), mru_(cells_per_row) {}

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
  if (table_.empty()) return Entry{};
  const std::size_t row = static_cast<std::size_t>(hash(node) % rows_);
  Cell* const first = table_.data() + row * mru_;
  Cell* const last = first + mru_;
  for (Cell* c = first; c != last; ++c) {
    if (c->addr != NO_ADDR && c->node == node) {
      const std::size_t addr = c->addr;
      std::rotate(first, c, c + 1);
      return Entry{Entry::Kind::Found, addr, nullptr};
    }
  }
  Cell& lru = *(last - 1);
  lru.node.trans.assign(node.trans.begin(), node.trans.end());
  lru.node.final_output = node.final_output;
  lru.node.is_final = node.is_final;
  lru.addr = NO_ADDR;
  std::rotate(first, last - 1, last);
  return Entry{Entry::Kind::NotFound, NO_ADDR, first};
}

}  // namespace tessary::fst
