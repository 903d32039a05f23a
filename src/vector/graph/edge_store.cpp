/*
 * Keeps typed, directed edges in memory as two maps from node id to a list of records: outgoing_
 * keyed by source and incoming_ by target. An edge is thus stored twice, each record naming the
 * other end as its peer, while edge_count_ counts the pair once, so adding and removing must touch
 * both sides. Ids also get small numbers, cached in the records as peer_node, which gc_orphaned
 * reassigns after dropping edges with a dead end. Queries scan the lists through outgoing_of and
 * incoming_of, and those returning edges rebuild them from the records.
 */
#include "src/vector/graph/edge_store.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "src/common/invariant.h"

namespace quorvex::graph {
namespace {

// An unset filter lets any type through; a set one needs an exact match.
bool passes(const EdgeRecord& record, TypeFilter edge_type) {
  return !edge_type || record.edge_type == *edge_type;
}

// Linear scan. The first match is the only one, because add_edge updates an existing peer and type
// instead of adding a second record. The pointer goes stale once the list grows or shrinks.
EdgeRecord* find_record(std::vector<EdgeRecord>& list, std::string_view peer_id, std::string_view edge_type) {
  for (EdgeRecord& record : list) {
    if (record.peer_id == peer_id && record.edge_type == edge_type) return &record;
  }
  return nullptr;
}

// Moves the list's last record into the removed one's place.
bool swap_remove(std::vector<EdgeRecord>& list, std::string_view peer_id, std::string_view edge_type) {
  EdgeRecord* record = find_record(list, peer_id, edge_type);
  if (record == nullptr) return false;
  // Skips a self-move when the match is already last. Removing B from [A, B, C, D] leaves [A, D,
  // C], so list order is not insertion order after a removal.
  if (record != &list.back()) *record = std::move(list.back());
  list.pop_back();
  return true;
}

// Removes every record with this peer and type, keeping the others' order.
void erase_records(std::vector<EdgeRecord>& list, std::string_view peer_id, std::string_view edge_type) {
  std::erase_if(list, [&](const EdgeRecord& record) {
    return record.peer_id == peer_id && record.edge_type == edge_type;
  });
}

Edge outgoing_edge(std::string_view from_id, const EdgeRecord& record) {
  return Edge{std::string(from_id), record.peer_id, record.edge_type, record.weight, record.metadata};
}

Edge incoming_edge(std::string_view to_id, const EdgeRecord& record) {
  return Edge{record.peer_id, std::string(to_id), record.edge_type, record.weight, record.metadata};
}

}  // namespace

// Returns the id's number, assigning the next one if it has none. Numbers are dense from 0 because
// the map's size before the insert is the new number: with three ids known, the fourth gets 3.
std::uint32_t EdgeStore::number_node(std::string_view id) {
  if (const auto found = node_numbers_.find(id); found != node_numbers_.end()) return found->second;
  const auto number = static_cast<std::uint32_t>(node_numbers_.size());
  // More distinct ids than u32 numbers would need more memory than exists.
  check_invariant(node_numbers_.size() < std::numeric_limits<std::uint32_t>::max(),
                  "EdgeStore: node numbers exhausted");
  node_numbers_.emplace(std::string(id), number);
  return number;
}

std::optional<std::uint32_t> EdgeStore::node_number(std::string_view id) const {
  const auto found = node_numbers_.find(id);
  if (found == node_numbers_.end()) return std::nullopt;
  return found->second;
}

// Inserts an edge, or overwrites weight and metadata when source, target and type already exist;
// an update leaves the count, the record's position and the node numbers alone.
void EdgeStore::add_edge(Edge edge) {
  std::vector<EdgeRecord>& out = outgoing_[edge.from_id];
  if (EdgeRecord* existing = find_record(out, edge.to_id, edge.edge_type)) {
    existing->weight = edge.weight;
    existing->metadata = edge.metadata;
    std::vector<EdgeRecord>& in = incoming_[edge.to_id];
    if (EdgeRecord* mirror = find_record(in, edge.from_id, edge.edge_type)) {
      mirror->weight = edge.weight;
      mirror->metadata = std::move(edge.metadata);
    }
    return;
  }
  // Numbers are given source first, so a first edge a to b makes a 0 and b 1; a self-loop gets the
  // same number for both ends.
  const std::uint32_t from_node = number_node(edge.from_id);
  const std::uint32_t to_node = number_node(edge.to_id);
  // This record copies its strings and metadata because the mirror record below still needs them;
  // only that last use may move out of the edge.
  out.push_back(EdgeRecord{edge.to_id, edge.edge_type, edge.weight, edge.metadata, to_node});
  incoming_[edge.to_id].push_back(EdgeRecord{std::move(edge.from_id), std::move(edge.edge_type), edge.weight,
                                             std::move(edge.metadata), from_node});
  ++edge_count_;
}

// Returns how many edges were new, not how many were passed: three edges of which two share
// source, target and type give 2, with the later duplicate's weight and metadata kept.
std::size_t EdgeStore::add_edges(std::vector<Edge> edges) {
  const std::size_t before = edge_count_;
  for (Edge& edge : edges) add_edge(std::move(edge));
  return edge_count_ - before;
}

// The outgoing list decides whether the edge exists; its mirror is removed only after a hit there.
// An unknown edge changes nothing and returns false.
bool EdgeStore::remove_edge(std::string_view from_id, std::string_view to_id, std::string_view edge_type) {
  std::vector<EdgeRecord>* out = outgoing_.find(from_id);
  if (out == nullptr || !swap_remove(*out, to_id, edge_type)) return false;
  if (std::vector<EdgeRecord>* in = incoming_.find(to_id)) swap_remove(*in, from_id, edge_type);
  // The guard keeps the unsigned count from wrapping below zero.
  if (edge_count_ > 0) --edge_count_;
  return true;
}

// Drops a node's edges in both directions. Taking each list out of its map first lets the loops
// edit the peers' lists without touching the one being walked. With a to b, a to a and c to a,
// removing a subtracts 2 in the first step and 1 in the second. The node's number stays assigned
// until renumber_nodes runs.
void EdgeStore::remove_all_for(std::string_view id) {
  // Step one erases a self-loop's incoming record before step two reads the
  // id's incoming list, so the loop is counted once.
  if (std::optional<std::vector<EdgeRecord>> out = outgoing_.take(id)) {
    for (const EdgeRecord& record : *out) {
      if (std::vector<EdgeRecord>* in = incoming_.find(record.peer_id)) erase_records(*in, id, record.edge_type);
      if (edge_count_ > 0) --edge_count_;
    }
  }
  if (std::optional<std::vector<EdgeRecord>> in = incoming_.take(id)) {
    for (const EdgeRecord& record : *in) {
      if (std::vector<EdgeRecord>* peer_out = outgoing_.find(record.peer_id)) {
        erase_records(*peer_out, id, record.edge_type);
      }
      if (edge_count_ > 0) --edge_count_;
    }
  }
}

void EdgeStore::gc_orphaned(absl::FunctionRef<bool(std::string_view)> is_live) {
  // Keys are gathered first because remove_edge moves records within the very lists this loop
  // walks.
  std::vector<EdgeKey> doomed;
  for (const auto& [from_id, list] : outgoing_) {
    for (const EdgeRecord& record : list) {
      if (!is_live(from_id) || !is_live(record.peer_id)) {
        doomed.push_back(EdgeKey{from_id, record.peer_id, record.edge_type});
      }
    }
  }
  for (const EdgeKey& key : doomed) remove_edge(key.from_id, key.to_id, key.edge_type);
  // Runs even when no edge was dropped, so a number obtained before this call must not be used
  // after it.
  renumber_nodes();
}

void EdgeStore::renumber_nodes() {
  // Numbers of ids whose edges are all gone would otherwise be kept for the
  // store's life; the ids still keyed in either map are numbered afresh and
  // every record takes its peer's new number.
  node_numbers_.clear();
  // The outgoing keys are numbered first; ids that also appear in incoming_ keep that number, so
  // the numbering follows the maps' iteration order.
  for (const auto& entry : outgoing_) number_node(entry.first);
  for (const auto& entry : incoming_) number_node(entry.first);
  for (auto* map : {&outgoing_, &incoming_}) {
    map->for_each_value([&](std::vector<EdgeRecord>& list) {
      // This is a plain lookup: add_edge gives both ends a key, one in each map, so a record's
      // peer was already numbered above.
      for (EdgeRecord& record : list) record.peer_node = number_node(record.peer_id);
    });
  }
}

// The outgoing side is enough, since both records of an edge carry the same weight and metadata.
std::optional<Edge> EdgeStore::get_edge(std::string_view from_id, std::string_view to_id,
                                        std::string_view edge_type) const {
  for (const EdgeRecord& record : outgoing_of(from_id)) {
    if (record.peer_id == to_id && record.edge_type == edge_type) return outgoing_edge(from_id, record);
  }
  return std::nullopt;
}

std::vector<Edge> EdgeStore::get_outgoing(std::string_view id, TypeFilter edge_type) const {
  std::vector<Edge> edges;
  for (const EdgeRecord& record : outgoing_of(id)) {
    if (passes(record, edge_type)) edges.push_back(outgoing_edge(id, record));
  }
  return edges;
}

std::vector<Edge> EdgeStore::get_incoming(std::string_view id, TypeFilter edge_type) const {
  std::vector<Edge> edges;
  for (const EdgeRecord& record : incoming_of(id)) {
    if (passes(record, edge_type)) edges.push_back(incoming_edge(id, record));
  }
  return edges;
}

std::vector<Edge> EdgeStore::get_edges(std::string_view id, EdgeDirection direction, TypeFilter edge_type) const {
  switch (direction) {
    case EdgeDirection::Outgoing:
      return get_outgoing(id, edge_type);
    case EdgeDirection::Incoming:
      return get_incoming(id, edge_type);
    case EdgeDirection::Both:
      break;
  }
  std::vector<Edge> edges = get_outgoing(id, edge_type);
  for (const EdgeRecord& record : incoming_of(id)) {
    // Under Both a self-loop was already returned by the outgoing pass, so its incoming record is
    // skipped.
    if (passes(record, edge_type) && record.peer_id != id) edges.push_back(incoming_edge(id, record));
  }
  return edges;
}

// Peers are not deduplicated: one linked by two types, or in both directions under Both, appears
// twice, and so does the node itself for a self-loop under Both.
std::vector<std::string> EdgeStore::neighbors(std::string_view id, EdgeDirection direction,
                                              TypeFilter edge_type) const {
  std::vector<std::string> peers;
  const auto collect = [&](std::span<const EdgeRecord> list) {
    for (const EdgeRecord& record : list) {
      if (passes(record, edge_type)) peers.push_back(record.peer_id);
    }
  };
  if (direction != EdgeDirection::Incoming) collect(outgoing_of(id));
  if (direction != EdgeDirection::Outgoing) collect(incoming_of(id));
  return peers;
}

// With a to b, a to a and c to a, the degree of a is 2 outgoing, 2 incoming and 3 for Both.
std::size_t EdgeStore::node_degree(std::string_view id, EdgeDirection direction, TypeFilter edge_type) const {
  std::size_t degree = 0;
  if (direction != EdgeDirection::Incoming) {
    degree += static_cast<std::size_t>(std::ranges::count_if(
        outgoing_of(id), [&](const EdgeRecord& record) { return passes(record, edge_type); }));
  }
  if (direction != EdgeDirection::Outgoing) {
    // Under Both a self-loop is in both lists; its incoming record is skipped.
    const bool both = direction == EdgeDirection::Both;
    degree += static_cast<std::size_t>(std::ranges::count_if(incoming_of(id), [&](const EdgeRecord& record) {
      return passes(record, edge_type) && !(both && record.peer_id == id);
    }));
  }
  return degree;
}

// The keys name edges from source to target, so the ends are swapped for incoming records; a
// self-loop is listed once.
std::vector<EdgeKey> EdgeStore::edges_involving(std::string_view id) const {
  std::vector<EdgeKey> keys;
  for (const EdgeRecord& record : outgoing_of(id)) {
    keys.push_back(EdgeKey{std::string(id), record.peer_id, record.edge_type});
  }
  for (const EdgeRecord& record : incoming_of(id)) {
    if (record.peer_id != id) keys.push_back(EdgeKey{record.peer_id, std::string(id), record.edge_type});
  }
  return keys;
}

// Walking only outgoing_ yields each edge once, which is why edge_count_ is the right size to
// reserve.
std::vector<Edge> EdgeStore::all_edges() const {
  std::vector<Edge> edges;
  edges.reserve(edge_count_);
  for (const auto& [from_id, list] : outgoing_) {
    for (const EdgeRecord& record : list) edges.push_back(outgoing_edge(from_id, record));
  }
  return edges;
}

std::vector<std::string> EdgeStore::edge_types() const {
  OrderedStringSet types;
  for (const auto& [from_id, list] : outgoing_) {
    for (const EdgeRecord& record : list) types.insert(record.edge_type);
  }
  return std::move(types).take_members();
}

// Reads the map keys rather than the records; the set merges ids that occur as both source and
// target.
std::vector<std::string> EdgeStore::node_ids() const {
  OrderedStringSet ids;
  for (const auto& entry : outgoing_) ids.insert(entry.first);
  for (const auto& entry : incoming_) ids.insert(entry.first);
  return std::move(ids).take_members();
}

// Returns a view into the stored list, valid only until that list changes. An unknown id gives an
// empty span and, unlike the lookup in add_edge, creates no entry.
std::span<const EdgeRecord> EdgeStore::outgoing_of(std::string_view id) const {
  const std::vector<EdgeRecord>* list = outgoing_.find(id);
  return list == nullptr ? std::span<const EdgeRecord>() : std::span<const EdgeRecord>(*list);
}

std::span<const EdgeRecord> EdgeStore::incoming_of(std::string_view id) const {
  const std::vector<EdgeRecord>* list = incoming_.find(id);
  return list == nullptr ? std::span<const EdgeRecord>() : std::span<const EdgeRecord>(*list);
}

}  // namespace quorvex::graph
