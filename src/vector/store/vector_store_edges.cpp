// The graph side of `VectorStore`: the optional edge store, edge writes with
// their log entries, lookups and searches, and the share of record deletes,
// compaction, flush and open in the edges.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "src/common/invariant.h"
#include "src/vask/records_file.h"
#include "src/vector/store/logged_write.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

namespace {

// The log reader refuses longer ids, types and metadata at replay; an edge
// beyond them would be acknowledged and then lost, so it is refused here.
StoreResult<void> check_edge_string(std::string_view s) {
  if (s.size() > MAX_ID_LENGTH) {
    return make_error(StoreError(vask::id_length_exceeded(s.size())));
  }
  return {};
}

// The metadata's compact text as the log stores it; none without metadata.
StoreResult<std::optional<std::string>> edge_metadata_text(const std::optional<Json>& metadata) {
  if (!metadata.has_value()) return std::optional<std::string>();
  auto text = vask::compact_json(*metadata);
  if (!text) return make_error(StoreError::format("Failed to serialize edge metadata: {}", text.error()));
  if (text->size() > MAX_METADATA_LENGTH) {
    return make_error(StoreError(vask::metadata_length_exceeded("Edge metadata", text->size())));
  }
  return std::optional<std::string>(std::move(*text));
}

// One edge checked against the limits, with its metadata text.
StoreResult<std::optional<std::string>> checked_edge(std::string_view from_id, std::string_view to_id,
                                                     std::string_view edge_type,
                                                     const std::optional<Json>& metadata) {
  TRY(check_edge_string(from_id));
  TRY(check_edge_string(to_id));
  TRY(check_edge_string(edge_type));
  return edge_metadata_text(metadata);
}

std::optional<std::span<const std::uint8_t>> as_bytes(const std::optional<std::string>& text) {
  if (!text.has_value()) return std::nullopt;
  return std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
}

// Appends one InsertEdge entry per edge and syncs once. On any failure the
// entries appended by this call are cut from the log again: the caller
// applies nothing then, and an entry left behind could still reach the disk
// and bring the edge back at the next open.
StoreResult<void> log_edges(vask::StorageBackend& backend, std::span<const graph::Edge> edges,
                            std::span<const std::optional<std::string>> metadata) {
  const vask::LogMark mark = backend.log_mark();
  auto logged = [&]() -> vask::StorageResult<void> {
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const graph::Edge& e = edges[i];
      TRY(backend.log_insert_edge(e.from_id, e.to_id, e.edge_type, e.weight, as_bytes(metadata[i])));
    }
    return backend.sync();
  }();
  if (logged) return {};
  // A failed cut leaves the backend refusing appends until it succeeds, so
  // nothing is written behind the stray entries; the error reported is the
  // one that failed the call.
  (void)backend.cut_log(mark);
  return make_error(StoreError(logged.error()));
}

}  // namespace

// Creates an empty edge store when there is none (checked again under the
// exclusive lock, so racing writers never replace each other's store).
void VectorStore::enable_edges() { edges_.enable(); }

bool VectorStore::has_edge_store() const { return edges_.has_store(); }

// Refused before anything is logged or created: ids or a type over
// MAX_ID_LENGTH bytes ("String ID length {} exceeds maximum {}") and
// metadata whose compact text exceeds MAX_METADATA_LENGTH bytes ("Edge
// metadata length {} exceeds maximum {}") or cannot be written ("Failed to
// serialize edge metadata: {}"). Then enables edges, logs one entry and
// syncs, and inserts the edge or replaces the weight and metadata of the
// edge with the same (from, to, type). A failed append or sync takes the
// entry back out of the log and changes nothing in memory.
StoreResult<void> VectorStore::add_edge(std::string_view from_id, std::string_view to_id,
                                        std::string_view edge_type, float weight,
                                        const std::optional<Json>& metadata) {
  ASSIGN_OR_RETURN(std::optional<std::string> text, checked_edge(from_id, to_id, edge_type, metadata));
  enable_edges();
  graph::Edge edge{std::string(from_id), std::string(to_id), std::string(edge_type), weight, metadata};
  if (storage_) {
    std::unique_lock lock(storage_->lock);
    TRY(log_edges(*storage_->backend, std::span(&edge, 1), std::span(&text, 1)));
  }
  const auto edges = edges_.exclusive();
  check_invariant(edges->has_value(), "enable_edges() was just called");
  (*edges)->add_edge(std::move(edge));
  return {};
}

// Every edge checked as in `add_edge` first; an empty list returns 0 and
// creates nothing. Logs every edge in order, syncs once, then applies them;
// returns how many keys were new (a key repeated in the list counts once,
// its last occurrence wins). A failed append or sync takes all of the
// batch's entries back out of the log and applies none.
StoreResult<std::size_t> VectorStore::add_edges(std::vector<graph::Edge> edges) {
  if (edges.empty()) return std::size_t{0};
  std::vector<std::optional<std::string>> texts;
  texts.reserve(edges.size());
  for (const graph::Edge& e : edges) {
    ASSIGN_OR_RETURN(std::optional<std::string> text, checked_edge(e.from_id, e.to_id, e.edge_type, e.metadata));
    texts.push_back(std::move(text));
  }
  enable_edges();
  if (storage_) {
    std::unique_lock lock(storage_->lock);
    TRY(log_edges(*storage_->backend, edges, texts));
  }
  const auto held = edges_.exclusive();
  check_invariant(held->has_value(), "enable_edges() was just called");
  return (*held)->add_edges(std::move(edges));
}

// Removes the edge, then logs the removal and syncs; false (nothing
// logged) when there is no such edge.
StoreResult<bool> VectorStore::remove_edge(std::string_view from_id, std::string_view to_id,
                                           std::string_view edge_type) {
  {
    const auto edges = edges_.shared();
    if (!edges->has_value()) return false;
  }
  // Logged before the edge goes (see `log_before_apply`); an edge that is
  // not there logs nothing.
  if (!get_edge(from_id, to_id, edge_type).has_value()) return false;
  TRY(log_before_apply(storage_.get(), [&](vask::StorageBackend& backend) {
    return backend.log_delete_edge(from_id, to_id, edge_type);
  }));
  const auto edges = edges_.exclusive();
  check_invariant(edges->has_value(), "checked above");
  return (*edges)->remove_edge(from_id, to_id, edge_type);
}

std::optional<graph::Edge> VectorStore::get_edge(std::string_view from_id, std::string_view to_id,
                                                 std::string_view edge_type) const {
  const auto edges = edges_.shared();
  if (!edges->has_value()) return std::nullopt;
  return (*edges)->get_edge(from_id, to_id, edge_type);
}

std::vector<graph::Edge> VectorStore::get_edges(std::string_view id, graph::EdgeDirection direction,
                                                graph::TypeFilter edge_type) const {
  const auto edges = edges_.shared();
  if (!edges->has_value()) return {};
  return (*edges)->get_edges(id, direction, edge_type);
}

std::vector<std::string> VectorStore::neighbors(std::string_view id, graph::EdgeDirection direction,
                                                graph::TypeFilter edge_type) const {
  const auto edges = edges_.shared();
  if (!edges->has_value()) return {};
  return (*edges)->neighbors(id, direction, edge_type);
}

std::size_t VectorStore::node_degree(std::string_view id, graph::EdgeDirection direction,
                                     graph::TypeFilter edge_type) const {
  const auto edges = edges_.shared();
  if (!edges->has_value()) return 0;
  return (*edges)->node_degree(id, direction, edge_type);
}

std::size_t VectorStore::edge_count() const {
  const auto edges = edges_.shared();
  return edges->has_value() ? (*edges)->edge_count() : 0;
}

std::vector<std::string> VectorStore::edge_types() const {
  const auto edges = edges_.shared();
  if (!edges->has_value()) return {};
  return (*edges)->edge_types();
}

std::vector<std::string> VectorStore::node_ids() const {
  const auto edges = edges_.shared();
  if (!edges->has_value()) return {};
  return (*edges)->node_ids();
}

// The searches of traversal.h over the store's edges, held shared throughout.
std::vector<std::string> VectorStore::traverse(std::string_view start_id, graph::EdgeDirection direction,
                                               std::size_t max_depth, graph::TypeFilter edge_type) const {
  const auto edges = edges_.shared();
  return graph::traverse(*edges, start_id, direction, max_depth, edge_type);
}

std::vector<graph::TraversalHit> VectorStore::traverse_edges(std::string_view start_id,
                                                             graph::EdgeDirection direction,
                                                             std::size_t max_depth,
                                                             graph::TypeFilter edge_type) const {
  const auto edges = edges_.shared();
  return graph::traverse_edges(*edges, start_id, direction, max_depth, edge_type);
}

std::vector<std::string> VectorStore::expand(std::span<const std::string> ids, graph::EdgeDirection direction,
                                             graph::TypeFilter edge_type) const {
  const auto edges = edges_.shared();
  return graph::expand(*edges, ids, direction, edge_type);
}

bool VectorStore::has_path(std::string_view from_id, std::string_view to_id, graph::EdgeDirection direction,
                           std::size_t max_depth, graph::TypeFilter edge_type) const {
  if (from_id == to_id) return true;
  const auto edges = edges_.shared();
  return graph::has_path(*edges, from_id, to_id, direction, max_depth, edge_type);
}

std::optional<std::vector<std::string>> VectorStore::shortest_path(std::string_view from_id,
                                                                   std::string_view to_id,
                                                                   graph::EdgeDirection direction,
                                                                   std::size_t max_depth,
                                                                   graph::TypeFilter edge_type) const {
  if (from_id == to_id) return std::vector<std::string>{std::string(from_id)};
  const auto edges = edges_.shared();
  return graph::shortest_path(*edges, from_id, to_id, direction, max_depth, edge_type);
}

graph::Subgraph VectorStore::subgraph(std::string_view id, std::size_t max_depth, graph::EdgeDirection direction,
                                      graph::TypeFilter edge_type) const {
  const auto edges = edges_.shared();
  return graph::subgraph(*edges, id, max_depth, direction, edge_type);
}

}  // namespace quorvex::store
