// Graph queries over an `EdgeStore`: breadth-first traversal returning ids or
// the edges by which they were first reached, reachability, the shortest
// path, the subgraph around an id, and one-step expansion of a set of ids.
//
// Every search is breadth-first over one primitive, the neighbour list of an
// id (`EdgeStore::neighbors` / `EdgeStore::get_edges`): outgoing list order,
// incoming list order, or outgoing then incoming under `Both`. Ties between
// equally short routes are broken by that order and by the queue's
// first-in first-out order. The start id has depth 0; only ids of depth below
// `max_depth` are expanded, so `max_depth` 0 expands nothing. Each id is
// queued at most once, so every search ends; `max_depth` is the caller's only
// bound on the work.
//
// The overloads over `const std::optional<EdgeStore>&` give the answers of a
// store whose edges were never enabled: empty lists, `has_path` true exactly
// for equal ids, `shortest_path` [from] for equal ids, a subgraph of the id
// alone, and `expand` returning its input unchanged (repeats kept).
//
// All functions only read the store; callers hold it shared for the whole
// call. Results are copies.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/vector/graph/edge_store.h"

namespace quorvex::graph {

// One id reached by `traverse_edges`, with the edge that first reached it.
struct TraversalHit {
  std::string id;
  std::size_t depth = 0;
  Edge edge;
};

// The ego graph of an id: its node set in set order, and every stored edge
// (of the filter's type) with both ends in that set, once, in the order
// collected.
struct Subgraph {
  std::vector<std::string> node_ids;
  std::vector<Edge> edges;
};

// Ids in discovery order, the start never included (not even through a cycle).
[[nodiscard]] std::vector<std::string> traverse(const EdgeStore& store, std::string_view start_id,
                                                EdgeDirection direction, std::size_t max_depth,
                                                TypeFilter edge_type);
[[nodiscard]] std::vector<std::string> traverse(const std::optional<EdgeStore>& store, std::string_view start_id,
                                                EdgeDirection direction, std::size_t max_depth,
                                                TypeFilter edge_type);

// The same ids in the same order as `traverse`, each with its depth and the
// first edge, in neighbour order, that reached it.
[[nodiscard]] std::vector<TraversalHit> traverse_edges(const EdgeStore& store, std::string_view start_id,
                                                       EdgeDirection direction, std::size_t max_depth,
                                                       TypeFilter edge_type);
[[nodiscard]] std::vector<TraversalHit> traverse_edges(const std::optional<EdgeStore>& store,
                                                       std::string_view start_id, EdgeDirection direction,
                                                       std::size_t max_depth, TypeFilter edge_type);

// True when a route of at most `max_depth` edges exists; equal ids always.
[[nodiscard]] bool has_path(const EdgeStore& store, std::string_view from_id, std::string_view to_id,
                            EdgeDirection direction, std::size_t max_depth, TypeFilter edge_type);
[[nodiscard]] bool has_path(const std::optional<EdgeStore>& store, std::string_view from_id,
                            std::string_view to_id, EdgeDirection direction, std::size_t max_depth,
                            TypeFilter edge_type);

// The ids of a route with the fewest edges (at most `max_depth`), both ends
// included; [from] for equal ids without looking at the store; absent when
// there is none. Among equally short routes, the one the search order finds
// first. The start has no predecessor, so every id (the empty one too) can
// lie on a path.
[[nodiscard]] std::optional<std::vector<std::string>> shortest_path(const EdgeStore& store,
                                                                   std::string_view from_id,
                                                                   std::string_view to_id,
                                                                   EdgeDirection direction,
                                                                   std::size_t max_depth, TypeFilter edge_type);
[[nodiscard]] std::optional<std::vector<std::string>> shortest_path(const std::optional<EdgeStore>& store,
                                                                   std::string_view from_id,
                                                                   std::string_view to_id,
                                                                   EdgeDirection direction,
                                                                   std::size_t max_depth, TypeFilter edge_type);

// Nodes: the id and the ids of `traverse`. Edges: from the nodes' outgoing
// lists, then (for `Incoming` and `Both`) their incoming lists, each key once.
// Only the node set depends on the direction.
[[nodiscard]] Subgraph subgraph(const EdgeStore& store, std::string_view id, std::size_t max_depth,
                                EdgeDirection direction, TypeFilter edge_type);
[[nodiscard]] Subgraph subgraph(const std::optional<EdgeStore>& store, std::string_view id,
                                std::size_t max_depth, EdgeDirection direction, TypeFilter edge_type);

// The given ids and their neighbours one step away, each once, in set order.
[[nodiscard]] std::vector<std::string> expand(const EdgeStore& store, std::span<const std::string> ids,
                                              EdgeDirection direction, TypeFilter edge_type);
[[nodiscard]] std::vector<std::string> expand(const std::optional<EdgeStore>& store,
                                              std::span<const std::string> ids, EdgeDirection direction,
                                              TypeFilter edge_type);

}  // namespace quorvex::graph
