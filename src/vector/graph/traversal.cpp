#include "src/vector/graph/traversal.h"

#include <algorithm>
#include <limits>
#include <utility>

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

// The breadth-first search shared by `traverse`, `traverse_edges` and
// `subgraph`. Members of the visited set come in discovery order, which is
// also the queue's order, so the queue is a cursor into the set.
// `on_discover(record, outgoing, node, depth)` is told of every newly
// visited id.
template <class OnDiscover>
OrderedStringSet breadth_first(const EdgeStore& store, std::string_view start_id, EdgeDirection direction,
                               std::size_t max_depth, TypeFilter edge_type, OnDiscover&& on_discover) {
  OrderedStringSet visited;
  visited.insert(start_id);
  std::vector<std::size_t> depths{0};
  for (std::size_t next = 0; next < visited.size(); ++next) {
    const std::size_t depth = depths[next];
    if (depth >= max_depth) continue;
    // A copy: inserting below may move the set's strings.
    const std::string node = visited.at(next);
    for_each_neighbor(store, node, direction, edge_type, [&](const EdgeRecord& record, bool outgoing) {
      if (!visited.insert(record.peer_id)) return;
      depths.push_back(depth + 1);
      on_discover(record, outgoing, node, depth + 1);
    });
  }
  return visited;
}

// A visited set minus its first member (the start).
std::vector<std::string> without_start(OrderedStringSet visited) {
  std::vector<std::string> ids = std::move(visited).take_members();
  ids.erase(ids.begin());
  return ids;
}

}  // namespace

std::vector<std::string> traverse(const EdgeStore& store, std::string_view start_id, EdgeDirection direction,
                                  std::size_t max_depth, TypeFilter edge_type) {
  if (max_depth == 0) return {};
  return without_start(breadth_first(store, start_id, direction, max_depth, edge_type,
                                     [](const EdgeRecord&, bool, const std::string&, std::size_t) {}));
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
                [&](const EdgeRecord& record, bool outgoing, const std::string& node, std::size_t depth) {
                  Edge edge = outgoing ? Edge{node, record.peer_id, record.edge_type, record.weight, record.metadata}
                                       : Edge{record.peer_id, node, record.edge_type, record.weight, record.metadata};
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
  OrderedStringSet visited;
  visited.insert(from_id);
  std::vector<std::size_t> depths{0};
  for (std::size_t next = 0; next < visited.size(); ++next) {
    const std::size_t depth = depths[next];
    if (depth >= max_depth) continue;
    const std::string node = visited.at(next);
    bool found = false;
    for_each_neighbor(store, node, direction, edge_type, [&](const EdgeRecord& record, bool) {
      if (found) return;
      if (record.peer_id == to_id) {
        found = true;
      } else if (visited.insert(record.peer_id)) {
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
  // Each reached id maps to the position of its predecessor; the start alone
  // has none. Positions are discovery order, which is the queue's order.
  constexpr std::size_t NO_PREDECESSOR = std::numeric_limits<std::size_t>::max();
  OrderedStringMap<std::size_t> predecessor;
  predecessor.try_emplace(from_id, NO_PREDECESSOR);
  std::vector<std::size_t> depths{0};
  for (std::size_t next = 0; next < predecessor.size(); ++next) {
    const std::size_t depth = depths[next];
    if (depth >= max_depth) continue;
    const std::string node = predecessor.at(next).first;
    std::optional<std::size_t> target;
    for_each_neighbor(store, node, direction, edge_type, [&](const EdgeRecord& record, bool) {
      if (target) return;
      const auto [position, inserted] = predecessor.try_emplace(record.peer_id, next);
      if (!inserted) return;
      if (record.peer_id == to_id) {
        target = position;
      } else {
        depths.push_back(depth + 1);
      }
    });
    if (target) {
      std::vector<std::string> path;
      for (std::size_t at = *target; at != NO_PREDECESSOR; at = predecessor.at(at).second) {
        path.push_back(predecessor.at(at).first);
      }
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
  const OrderedStringSet nodes = breadth_first(store, id, direction, max_depth, edge_type,
                                               [](const EdgeRecord&, bool, const std::string&, std::size_t) {});
  Subgraph result;
  OrderedStringSet seen;
  const auto add = [&](const std::string& from_id, const std::string& to_id, const EdgeRecord& record) {
    // Length-prefixed parts make the key of a triple unambiguous.
    std::string key = std::to_string(from_id.size());
    key += ':';
    key += from_id;
    key += std::to_string(to_id.size());
    key += ':';
    key += to_id;
    key += record.edge_type;
    if (!seen.insert(key)) return;
    result.edges.push_back(Edge{from_id, to_id, record.edge_type, record.weight, record.metadata});
  };
  const bool with_incoming = direction != EdgeDirection::Outgoing;
  for (const std::string& node : nodes.members()) {
    for (const EdgeRecord& record : store.outgoing_of(node)) {
      if ((!edge_type || record.edge_type == *edge_type) && nodes.contains(record.peer_id)) {
        add(node, record.peer_id, record);
      }
    }
    if (!with_incoming) continue;
    for (const EdgeRecord& record : store.incoming_of(node)) {
      if ((!edge_type || record.edge_type == *edge_type) && nodes.contains(record.peer_id)) {
        add(record.peer_id, node, record);
      }
    }
  }
  result.node_ids = nodes.members();
  return result;
}

Subgraph subgraph(const std::optional<EdgeStore>& store, std::string_view id, std::size_t max_depth,
                  EdgeDirection direction, TypeFilter edge_type) {
  if (!store) return Subgraph{{std::string(id)}, {}};
  return subgraph(*store, id, max_depth, direction, edge_type);
}

std::vector<std::string> expand(const EdgeStore& store, std::span<const std::string> ids, EdgeDirection direction,
                                TypeFilter edge_type) {
  OrderedStringSet result;
  for (const std::string& id : ids) result.insert(id);
  // One step out from each id: its neighbours, which is `traverse` with
  // depth 1 (the id itself is already a member).
  for (const std::string& id : ids) {
    for_each_neighbor(store, id, direction, edge_type,
                      [&](const EdgeRecord& record, bool) { result.insert(record.peer_id); });
  }
  return std::move(result).take_members();
}

std::vector<std::string> expand(const std::optional<EdgeStore>& store, std::span<const std::string> ids,
                                EdgeDirection direction, TypeFilter edge_type) {
  if (!store) return std::vector<std::string>(ids.begin(), ids.end());
  return expand(*store, ids, direction, edge_type);
}

}  // namespace quorvex::graph
