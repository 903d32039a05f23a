#include "src/vector/graph/traversal.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "src/common/invariant.h"

namespace quorvex::graph {
namespace {

// Calls `visit(record, outgoing)` for every matching record of the id's
// neighbour list, in neighbour order.
template <class Visit>
void for_each_neighbor(const EdgeStore& store, std::string_view id, EdgeDirection direction,
                       TypeFilter edge_type, Visit&& visit) {
  const auto walk = [&](std::span<const EdgeRecord> list, bool outgoing) {
    for (const EdgeRecord& record : list) {
      if (!edge_type || record.edge_type == *edge_type) visit(record, outgoing);
    }
  };
  if (direction != EdgeDirection::Incoming) walk(store.outgoing_of(id), true);
  if (direction != EdgeDirection::Outgoing) walk(store.incoming_of(id), false);
}

// The ids a search has reached, in discovery order. Members are views of
// the store's own strings (and of the caller's ids), which stay put while
// the caller holds the store unchanged, so a search copies no id until it
// builds its answer. Membership goes by node number, so that the many
// repeat sightings of a search cost an integer probe rather than a string
// comparison; an id that no edge names has no number and is kept by its
// text. Every order comes from the member list. The numbers are dense, so
// a bit per number (an eighth of a byte per id of the store) marks them.
class VisitedIds {
 public:
  explicit VisitedIds(const EdgeStore& store)
      : store_(store), node_count_(store.node_count()), numbered_((node_count_ + 63) / 64, 0) {}

  bool insert(const EdgeRecord& record) { return insert_numbered(record.peer_node, record.peer_id); }
  bool insert(std::string_view id) {
    if (const auto number = store_.node_number(id)) return insert_numbered(*number, id);
    if (!unnamed_.insert(id).second) return false;
    members_.push_back(id);
    return true;
  }
  [[nodiscard]] bool contains(const EdgeRecord& record) const {
    check_invariant(record.peer_node < node_count_, "EdgeStore: node number out of range");
    return (numbered_[record.peer_node >> 6] >> (record.peer_node & 63) & 1) != 0;
  }
  [[nodiscard]] std::size_t size() const { return members_.size(); }
  [[nodiscard]] std::string_view at(std::size_t position) const { return members_[position]; }
  [[nodiscard]] const std::vector<std::string_view>& members() const { return members_; }
  [[nodiscard]] std::vector<std::string> strings(std::size_t first = 0) const {
    return std::vector<std::string>(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end());
  }

 private:
  bool insert_numbered(std::uint32_t number, std::string_view id) {
    check_invariant(number < node_count_, "EdgeStore: node number out of range");
    std::uint64_t& word = numbered_[number >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (number & 63);
    if ((word & bit) != 0) return false;
    word |= bit;
    members_.push_back(id);
    return true;
  }

  const EdgeStore& store_;
  std::size_t node_count_;
  std::vector<std::string_view> members_;
  std::vector<std::uint64_t> numbered_;
  absl::flat_hash_set<std::string_view> unnamed_;
};

// The breadth-first search shared by `traverse`, `traverse_edges` and
// `subgraph`. Members of the visited set come in discovery order, which is
// also the queue's order, so the queue is a cursor into the set.
// `on_discover(record, outgoing, node, depth)` is told of every newly
// visited id.
template <class OnDiscover>
VisitedIds breadth_first(const EdgeStore& store, std::string_view start_id, EdgeDirection direction,
                         std::size_t max_depth, TypeFilter edge_type, OnDiscover&& on_discover) {
  VisitedIds visited(store);
  visited.insert(start_id);
  std::vector<std::size_t> depths{0};
  for (std::size_t next = 0; next < visited.size(); ++next) {
    const std::size_t depth = depths[next];
    if (depth >= max_depth) continue;
    const std::string_view node = visited.at(next);
    for_each_neighbor(store, node, direction, edge_type, [&](const EdgeRecord& record, bool outgoing) {
      if (!visited.insert(record)) return;
      depths.push_back(depth + 1);
      on_discover(record, outgoing, node, depth + 1);
    });
  }
  return visited;
}

}  // namespace

std::vector<std::string> traverse(const EdgeStore& store, std::string_view start_id, EdgeDirection direction,
                                  std::size_t max_depth, TypeFilter edge_type) {
  if (max_depth == 0) return {};
  // The start is the first member and never reported.
  return breadth_first(store, start_id, direction, max_depth, edge_type,
                       [](const EdgeRecord&, bool, std::string_view, std::size_t) {})
      .strings(1);
}

std::vector<std::string> traverse(const std::optional<EdgeStore>& store, std::string_view start_id,
                                  EdgeDirection direction, std::size_t max_depth, TypeFilter edge_type) {
  if (!store) return {};
  return traverse(*store, start_id, direction, max_depth, edge_type);
}

std::vector<TraversalHit> traverse_edges(const EdgeStore& store, std::string_view start_id,
                                         EdgeDirection direction, std::size_t max_depth, TypeFilter edge_type) {
  std::vector<TraversalHit> hits;
  if (max_depth == 0) return hits;
  breadth_first(store, start_id, direction, max_depth, edge_type,
                [&](const EdgeRecord& record, bool outgoing, std::string_view node, std::size_t depth) {
                  std::string from(node);
                  std::string to = record.peer_id;
                  if (!outgoing) std::swap(from, to);
                  Edge edge{std::move(from), std::move(to), record.edge_type, record.weight, record.metadata};
                  hits.push_back(TraversalHit{record.peer_id, depth, std::move(edge)});
                });
  return hits;
}

std::vector<TraversalHit> traverse_edges(const std::optional<EdgeStore>& store, std::string_view start_id,
                                         EdgeDirection direction, std::size_t max_depth, TypeFilter edge_type) {
  if (!store) return {};
  return traverse_edges(*store, start_id, direction, max_depth, edge_type);
}

bool has_path(const EdgeStore& store, std::string_view from_id, std::string_view to_id, EdgeDirection direction,
              std::size_t max_depth, TypeFilter edge_type) {
  if (from_id == to_id) return true;
  if (max_depth == 0) return false;
  // An id that no edge names cannot be reached.
  const std::optional<std::uint32_t> target = store.node_number(to_id);
  if (!target) return false;
  VisitedIds visited(store);
  visited.insert(from_id);
  std::vector<std::size_t> depths{0};
  for (std::size_t next = 0; next < visited.size(); ++next) {
    const std::size_t depth = depths[next];
    if (depth >= max_depth) continue;
    const std::string_view node = visited.at(next);
    bool found = false;
    for_each_neighbor(store, node, direction, edge_type, [&](const EdgeRecord& record, bool) {
      if (found) return;
      if (record.peer_node == *target) {
        found = true;
      } else if (visited.insert(record)) {
        depths.push_back(depth + 1);
      }
    });
    if (found) return true;
  }
  return false;
}

bool has_path(const std::optional<EdgeStore>& store, std::string_view from_id, std::string_view to_id,
              EdgeDirection direction, std::size_t max_depth, TypeFilter edge_type) {
  if (!store) return from_id == to_id;
  return has_path(*store, from_id, to_id, direction, max_depth, edge_type);
}

std::optional<std::vector<std::string>> shortest_path(const EdgeStore& store, std::string_view from_id,
                                                      std::string_view to_id, EdgeDirection direction,
                                                      std::size_t max_depth, TypeFilter edge_type) {
  if (from_id == to_id) return std::vector<std::string>{std::string(from_id)};
  if (max_depth == 0) return std::nullopt;
  // Each reached id has the position of its predecessor; the start alone
  // has none. Positions are discovery order, which is the queue's order.
  constexpr std::size_t NO_PREDECESSOR = std::numeric_limits<std::size_t>::max();
  const std::optional<std::uint32_t> target_node = store.node_number(to_id);
  if (!target_node) return std::nullopt;
  VisitedIds reached(store);
  reached.insert(from_id);
  std::vector<std::size_t> predecessor{NO_PREDECESSOR};
  std::vector<std::size_t> depths{0};
  for (std::size_t next = 0; next < reached.size(); ++next) {
    const std::size_t depth = depths[next];
    if (depth >= max_depth) continue;
    std::optional<std::size_t> target;
    for_each_neighbor(store, reached.at(next), direction, edge_type, [&](const EdgeRecord& record, bool) {
      if (target || !reached.insert(record)) return;
      predecessor.push_back(next);
      depths.push_back(depth + 1);
      if (record.peer_node == *target_node) target = reached.size() - 1;
    });
    if (target) {
      std::vector<std::string> path;
      for (std::size_t at = *target; at != NO_PREDECESSOR; at = predecessor[at]) path.emplace_back(reached.at(at));
      std::reverse(path.begin(), path.end());
      return path;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> shortest_path(const std::optional<EdgeStore>& store,
                                                      std::string_view from_id, std::string_view to_id,
                                                      EdgeDirection direction, std::size_t max_depth,
                                                      TypeFilter edge_type) {
  if (from_id == to_id) return std::vector<std::string>{std::string(from_id)};
  if (!store) return std::nullopt;
  return shortest_path(*store, from_id, to_id, direction, max_depth, edge_type);
}

Subgraph subgraph(const EdgeStore& store, std::string_view id, std::size_t max_depth, EdgeDirection direction,
                  TypeFilter edge_type) {
  const VisitedIds nodes = breadth_first(store, id, direction, max_depth, edge_type,
                                         [](const EdgeRecord&, bool, std::string_view, std::size_t) {});
  Subgraph result;
  absl::flat_hash_set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  const auto add = [&](std::string_view from_id, std::string_view to_id, const EdgeRecord& record) {
    if (!seen.emplace(from_id, to_id, record.edge_type).second) return;
    result.edges.push_back(
        Edge{std::string(from_id), std::string(to_id), record.edge_type, record.weight, record.metadata});
  };
  const bool with_incoming = direction != EdgeDirection::Outgoing;
  for (const std::string_view node : nodes.members()) {
    for (const EdgeRecord& record : store.outgoing_of(node)) {
      if ((!edge_type || record.edge_type == *edge_type) && nodes.contains(record)) {
        add(node, record.peer_id, record);
      }
    }
    if (!with_incoming) continue;
    for (const EdgeRecord& record : store.incoming_of(node)) {
      if ((!edge_type || record.edge_type == *edge_type) && nodes.contains(record)) {
        add(record.peer_id, node, record);
      }
    }
  }
  result.node_ids = nodes.strings();
  return result;
}

Subgraph subgraph(const std::optional<EdgeStore>& store, std::string_view id, std::size_t max_depth,
                  EdgeDirection direction, TypeFilter edge_type) {
  if (!store) return Subgraph{{std::string(id)}, {}};
  return subgraph(*store, id, max_depth, direction, edge_type);
}

std::vector<std::string> expand(const EdgeStore& store, std::span<const std::string> ids, EdgeDirection direction,
                                TypeFilter edge_type) {
  VisitedIds result(store);
  for (const std::string& id : ids) result.insert(std::string_view(id));
  // One step out from each id: its neighbours, which is `traverse` with
  // depth 1 (the id itself is already a member).
  for (const std::string& id : ids) {
    for_each_neighbor(store, id, direction, edge_type,
                      [&](const EdgeRecord& record, bool) { result.insert(record); });
  }
  return result.strings();
}

std::vector<std::string> expand(const std::optional<EdgeStore>& store, std::span<const std::string> ids,
                                EdgeDirection direction, TypeFilter edge_type) {
  if (!store) return std::vector<std::string>(ids.begin(), ids.end());
  return expand(*store, ids, direction, edge_type);
}

}  // namespace quorvex::graph
