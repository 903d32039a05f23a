// The graph side of `VectorStore`: the optional edge store, edge writes with
// their log entries, lookups and searches, and the share of record deletes,
// compaction, flush and open in the edges.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "src/common/invariant.h"
#include "src/vask/records_file.h"
#include "src/vector/store/recovery.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

namespace {

// The log reader refuses longer ids, types and metadata at replay; an edge
// beyond them would be acknowledged and then lost, so it is refused here.
StoreResult<void> check_edge_string(std::string_view s) {
  if (s.size() > MAX_ID_LENGTH) {
    return make_error(StoreError::format("String ID length {} exceeds maximum {}", s.size(), MAX_ID_LENGTH));
  }
  return {};
}

// The metadata's compact text as the log stores it; none without metadata.
StoreResult<std::optional<std::string>> edge_metadata_text(const std::optional<Json>& metadata) {
  if (!metadata.has_value()) return std::optional<std::string>();
  auto text = vask::compact_json(*metadata);
  if (!text) return make_error(StoreError::format("Failed to serialize edge metadata: {}", text.error()));
  if (text->size() > MAX_METADATA_LENGTH) {
    return make_error(
        StoreError::format("Edge metadata length {} exceeds maximum {}", text->size(), MAX_METADATA_LENGTH));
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

void VectorStore::enable_edges() {
  {
    std::shared_lock lock(edge_mutex_);
    if (edge_store_.has_value()) return;
  }
  std::unique_lock lock(edge_mutex_);
  if (!edge_store_.has_value()) edge_store_.emplace();
}

bool VectorStore::has_edge_store() const {
  std::shared_lock lock(edge_mutex_);
  return edge_store_.has_value();
}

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
  std::unique_lock lock(edge_mutex_);
  check_invariant(edge_store_.has_value(), "enable_edges() was just called");
  edge_store_->add_edge(std::move(edge));
  return {};
}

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
  std::unique_lock lock(edge_mutex_);
  check_invariant(edge_store_.has_value(), "enable_edges() was just called");
  return edge_store_->add_edges(std::move(edges));
}

StoreResult<bool> VectorStore::remove_edge(std::string_view from_id, std::string_view to_id,
                                           std::string_view edge_type) {
  {
    std::shared_lock lock(edge_mutex_);
    if (!edge_store_.has_value()) return false;
  }
  // Logged before the edge goes (see `log_before_apply`); an edge that is
  // not there logs nothing.
  if (!get_edge(from_id, to_id, edge_type).has_value()) return false;
  TRY(log_before_apply([&](vask::StorageBackend& backend) {
    return backend.log_delete_edge(from_id, to_id, edge_type);
  }));
  std::unique_lock lock(edge_mutex_);
  check_invariant(edge_store_.has_value(), "checked above");
  return edge_store_->remove_edge(from_id, to_id, edge_type);
}

std::optional<graph::Edge> VectorStore::get_edge(std::string_view from_id, std::string_view to_id,
                                                 std::string_view edge_type) const {
  std::shared_lock lock(edge_mutex_);
  if (!edge_store_.has_value()) return std::nullopt;
  return edge_store_->get_edge(from_id, to_id, edge_type);
}

std::vector<graph::Edge> VectorStore::get_edges(std::string_view id, graph::EdgeDirection direction,
                                                graph::TypeFilter edge_type) const {
  std::shared_lock lock(edge_mutex_);
  if (!edge_store_.has_value()) return {};
  return edge_store_->get_edges(id, direction, edge_type);
}

std::vector<std::string> VectorStore::neighbors(std::string_view id, graph::EdgeDirection direction,
                                                graph::TypeFilter edge_type) const {
  std::shared_lock lock(edge_mutex_);
  if (!edge_store_.has_value()) return {};
  return edge_store_->neighbors(id, direction, edge_type);
}

std::size_t VectorStore::node_degree(std::string_view id, graph::EdgeDirection direction,
                                     graph::TypeFilter edge_type) const {
  std::shared_lock lock(edge_mutex_);
  if (!edge_store_.has_value()) return 0;
  return edge_store_->node_degree(id, direction, edge_type);
}

std::size_t VectorStore::edge_count() const {
  std::shared_lock lock(edge_mutex_);
  return edge_store_.has_value() ? edge_store_->edge_count() : 0;
}

std::vector<std::string> VectorStore::edge_types() const {
  std::shared_lock lock(edge_mutex_);
  if (!edge_store_.has_value()) return {};
  return edge_store_->edge_types();
}

std::vector<std::string> VectorStore::node_ids() const {
  std::shared_lock lock(edge_mutex_);
  if (!edge_store_.has_value()) return {};
  return edge_store_->node_ids();
}

std::vector<std::string> VectorStore::traverse(std::string_view start_id, graph::EdgeDirection direction,
                                               std::size_t max_depth, graph::TypeFilter edge_type) const {
  std::shared_lock lock(edge_mutex_);
  return graph::traverse(edge_store_, start_id, direction, max_depth, edge_type);
}

std::vector<graph::TraversalHit> VectorStore::traverse_edges(std::string_view start_id,
                                                             graph::EdgeDirection direction,
                                                             std::size_t max_depth,
                                                             graph::TypeFilter edge_type) const {
  std::shared_lock lock(edge_mutex_);
  return graph::traverse_edges(edge_store_, start_id, direction, max_depth, edge_type);
}

std::vector<std::string> VectorStore::expand(std::span<const std::string> ids, graph::EdgeDirection direction,
                                             graph::TypeFilter edge_type) const {
  std::shared_lock lock(edge_mutex_);
  return graph::expand(edge_store_, ids, direction, edge_type);
}

bool VectorStore::has_path(std::string_view from_id, std::string_view to_id, graph::EdgeDirection direction,
                           std::size_t max_depth, graph::TypeFilter edge_type) const {
  if (from_id == to_id) return true;
  std::shared_lock lock(edge_mutex_);
  return graph::has_path(edge_store_, from_id, to_id, direction, max_depth, edge_type);
}

std::optional<std::vector<std::string>> VectorStore::shortest_path(std::string_view from_id,
                                                                   std::string_view to_id,
                                                                   graph::EdgeDirection direction,
                                                                   std::size_t max_depth,
                                                                   graph::TypeFilter edge_type) const {
  if (from_id == to_id) return std::vector<std::string>{std::string(from_id)};
  std::shared_lock lock(edge_mutex_);
  return graph::shortest_path(edge_store_, from_id, to_id, direction, max_depth, edge_type);
}

graph::Subgraph VectorStore::subgraph(std::string_view id, std::size_t max_depth, graph::EdgeDirection direction,
                                      graph::TypeFilter edge_type) const {
  std::shared_lock lock(edge_mutex_);
  return graph::subgraph(edge_store_, id, max_depth, direction, edge_type);
}

std::vector<graph::EdgeKey> VectorStore::remove_edges_of(std::string_view id) {
  std::unique_lock lock(edge_mutex_);
  if (!edge_store_.has_value()) return {};
  std::vector<graph::EdgeKey> keys = edge_store_->edges_involving(id);
  edge_store_->remove_all_for(id);
  return keys;
}

StoreResult<std::optional<std::vector<std::uint8_t>>> VectorStore::edge_store_blob() const {
  std::shared_lock lock(edge_mutex_);
  if (!edge_store_.has_value()) return std::optional<std::vector<std::uint8_t>>();
  ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, edge_store_->to_bytes());
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

void VectorStore::gc_orphaned_edges() {
  std::unique_lock lock(edge_mutex_);
  if (!edge_store_.has_value()) return;
  edge_store_->gc_orphaned([&](std::string_view id) { return records_.get_slot(id).has_value(); });
}

StoreResult<void> VectorStore::restore_edge_store(const RecoveryContext& context, const WalReplayResult& replay) {
  std::optional<graph::EdgeStore> edges;
  if (context.snapshot.edge_store_bytes.has_value()) {
    ASSIGN_OR_RETURN(graph::EdgeStore decoded, graph::EdgeStore::from_bytes(*context.snapshot.edge_store_bytes));
    edges.emplace(std::move(decoded));
  }
  // Deletions first: an edge the log deleted and added again ends up
  // present, one it added and deleted stays absent.
  if (edges.has_value()) {
    for (const EdgeKey& key : replay.wal_edge_deletes) edges->remove_edge(key.from_id, key.to_id, key.edge_type);
  }
  if (replay.wal_edge_store.has_value()) {
    if (!edges.has_value()) edges.emplace();
    for (const ReplayedEdge& e : *replay.wal_edge_store) {
      edges->add_edge(graph::Edge{e.from_id, e.to_id, e.edge_type, e.weight, e.metadata});
    }
  }
  std::unique_lock lock(edge_mutex_);
  edge_store_ = std::move(edges);
  return {};
}

}  // namespace quorvex::store
