// `EdgeStore`: the typed, weighted, directed edges between string ids of one
// store, kept twice (by source and by target) so that outgoing and incoming
// questions are one lookup and a list walk.
//
// An edge is identified by (`from_id`, `to_id`, `edge_type`), compared as
// exact byte strings; the store holds at most one edge per key. Each edge has
// one record in the outgoing list of its source (peer = target) and one in the
// incoming list of its target (peer = source); a self-loop therefore has one
// record in each map under the same id. A list keeps its records in the order
// in which their edges were first added, except that a removal moves the
// list's last record into the freed position. A key whose list was emptied by
// `remove_edge` stays in its map until `remove_all_for` of that id; a store
// read with `from_bytes` has keys only for ids that have edges.
//
// Answers said to come in "map order" or "set order" depend only on the
// history of operations, never on the process (ordered_string_map.h).
// Results are copies, never references into the store.
//
// Ids are not checked against any record: an edge may name ids that were
// never written, and the empty string is a valid id and a valid type.
//
// Thread safety: none of its own. The owner serialises writers against
// everything else (a reader-writer lock: reads shared, writes exclusive).
// Byte layout of the blob: docs/format/edge_store.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "src/common/json_value.h"
#include "src/common/store_error.h"
#include "src/vector/graph/ordered_string_map.h"

namespace quorvex::graph {

enum class EdgeDirection : std::uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

// One edge as handed in and out.
struct Edge {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  float weight = 1.0f;
  std::optional<Json> metadata;
};

// One adjacency entry: the target in an outgoing list, the source in an
// incoming list.
struct EdgeRecord {
  std::string peer_id;
  std::string edge_type;
  float weight = 1.0f;
  std::optional<Json> metadata;
  // The peer's node number (`EdgeStore::node_number`): searches tell ids
  // apart by it without comparing strings.
  std::uint32_t peer_node = 0;
};

// The key of one edge.
struct EdgeKey {
  std::string from_id;
  std::string to_id;
  std::string edge_type;

  friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

// An optional edge type filter: when given, only records whose type equals it
// byte for byte take part (the empty string is a filter like any other).
using TypeFilter = std::optional<std::string_view>;

class EdgeStore {
 public:
  EdgeStore() = default;

  // Inserts the edge, or overwrites the weight and metadata of the edge with
  // the same key in place (its list positions stay).
  void add_edge(Edge edge);
  // Adds every edge in order; returns how many keys were new (a key repeated
  // in `edges` counts once and its last occurrence wins).
  std::size_t add_edges(std::vector<Edge> edges);
  // True when the edge existed. Its records are replaced by the last record
  // of their lists; keys stay, even when their lists become empty.
  bool remove_edge(std::string_view from_id, std::string_view to_id, std::string_view edge_type);
  // Removes every edge with `id` at either end, and the id's own keys. The
  // other lists keep their order. A self-loop is counted once.
  void remove_all_for(std::string_view id);
  // Removes every edge that has an end for which `is_live` answers false,
  // edges between ids that never were records included.
  void gc_orphaned(absl::FunctionRef<bool(std::string_view)> is_live);

  [[nodiscard]] std::optional<Edge> get_edge(std::string_view from_id, std::string_view to_id,
                                             std::string_view edge_type) const;
  // The matching edges of the id's outgoing (incoming) list, in list order.
  [[nodiscard]] std::vector<Edge> get_outgoing(std::string_view id, TypeFilter edge_type) const;
  [[nodiscard]] std::vector<Edge> get_incoming(std::string_view id, TypeFilter edge_type) const;
  // `Both`: outgoing, then incoming without self-loops (a self-loop is
  // listed once).
  [[nodiscard]] std::vector<Edge> get_edges(std::string_view id, EdgeDirection direction,
                                            TypeFilter edge_type) const;
  // Peers of the matching records in list order, repeats kept; under `Both`
  // the outgoing peers then the incoming ones, so a self-loop appears twice.
  [[nodiscard]] std::vector<std::string> neighbors(std::string_view id, EdgeDirection direction,
                                                   TypeFilter edge_type) const;
  // The length `get_edges` would have, counted in place.
  [[nodiscard]] std::size_t node_degree(std::string_view id, EdgeDirection direction,
                                        TypeFilter edge_type) const;
  // (id, peer, type) of the outgoing list, then (peer, id, type) of the
  // incoming list without self-loops.
  [[nodiscard]] std::vector<EdgeKey> edges_involving(std::string_view id) const;
  // Every edge once: outgoing keys in map order, each list in list order.
  [[nodiscard]] std::vector<Edge> all_edges() const;
  // Distinct types of all edges, in set order.
  [[nodiscard]] std::vector<std::string> edge_types() const;
  // Distinct keys of both maps (emptied lists included), in set order.
  [[nodiscard]] std::vector<std::string> node_ids() const;
  [[nodiscard]] std::size_t edge_count() const { return edge_count_; }

  // The raw lists, empty for an id without a key; valid until the next write.
  [[nodiscard]] std::span<const EdgeRecord> outgoing_of(std::string_view id) const;
  [[nodiscard]] std::span<const EdgeRecord> incoming_of(std::string_view id) const;
  [[nodiscard]] const OrderedStringMap<std::vector<EdgeRecord>>& outgoing_map() const { return outgoing_; }
  // Every id that an edge of this store has named gets a number of its own
  // when first named, kept until `gc_orphaned` numbers the remaining ids
  // afresh, so equal numbers mean equal ids. None for an id no edge has
  // named since.
  [[nodiscard]] std::optional<std::uint32_t> node_number(std::string_view id) const;
  // Numbers run from 0 to one less than this.
  [[nodiscard]] std::size_t node_count() const { return node_numbers_.size(); }

  // The blob: every edge of `all_edges`, metadata as compact JSON text.
  // Fails with "Failed to serialize edge metadata: {}" when a metadata value
  // cannot be written as JSON (a string that is not UTF-8), and with
  // "Failed to serialize EdgeStore: {}" when an id or type is not UTF-8.
  [[nodiscard]] StoreResult<std::vector<std::uint8_t>> to_bytes() const;
  // Rebuilds a store by adding the blob's edges in order. Metadata text that
  // is not one complete JSON value, or is null, gives an edge without
  // metadata. A malformed blob fails with "Failed to deserialize EdgeStore: "
  // followed by the decoder's description; every length is checked against
  // the bytes that remain before anything is allocated.
  [[nodiscard]] static StoreResult<EdgeStore> from_bytes(std::span<const std::uint8_t> bytes);

 private:
  OrderedStringMap<std::vector<EdgeRecord>> outgoing_;
  OrderedStringMap<std::vector<EdgeRecord>> incoming_;
  std::size_t edge_count_ = 0;
  absl::flat_hash_map<std::string, std::uint32_t, FixedSeedStringHash, StringKeyEqual> node_numbers_;

  std::uint32_t number_node(std::string_view id);
  void renumber_nodes();
};

}  // namespace quorvex::graph
