/*
 * Creates, restores, serializes and prunes the optional edge store, each operation taking the
 * cell's lock for itself. An absent store is a normal state: removals and sweeps then do nothing,
 * and the blob is absent too. Recovery builds its replacement aside and swaps it in at the end.
 */
#include "src/vector/store/edge_cell.h"

#include <utility>

#include "src/vector/store/recovery.h"

namespace quorvex::store {

void EdgeCell::enable() {
  // This shared guard is released before exclusive() is called; holding both would make the thread
  // wait on itself.
  if (shared()->has_value()) return;
  const auto held = exclusive();
  if (!held->has_value()) held->emplace();
}

bool EdgeCell::has_store() const { return shared()->has_value(); }

std::vector<graph::EdgeKey> EdgeCell::remove_edges_of(std::string_view id) {
  const auto held = exclusive();
  if (!held->has_value()) return {};
  // The keys are listed before the removal, as afterwards the id has no edges left to list.
  std::vector<graph::EdgeKey> keys = (*held)->edges_involving(id);
  (*held)->remove_all_for(id);
  return keys;
}

StoreResult<std::optional<std::vector<std::uint8_t>>> EdgeCell::blob() const {
  const auto held = shared();
  if (!held->has_value()) return std::optional<std::vector<std::uint8_t>>();
  ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, (*held)->to_bytes());
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

void EdgeCell::gc_orphaned(const RecordStore& records) {
  const auto held = exclusive();
  if (!held->has_value()) return;
  (*held)->gc_orphaned([&](std::string_view id) { return records.get_slot(id).has_value(); });
}

StoreResult<void> EdgeCell::restore(const RecoveryContext& context, const WalReplayResult& replay) {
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
    // Replayed additions need a store even when the snapshot had none.
    if (!edges.has_value()) edges.emplace();
    for (const ReplayedEdge& e : *replay.wal_edge_store) {
      edges->add_edge(graph::Edge{e.from_id, e.to_id, e.edge_type, e.weight, e.metadata});
    }
  }
  // Locked only for the swap; a snapshot that fails to decode has already returned, leaving the
  // cell as it was.
  const auto held = exclusive();
  *held = std::move(edges);
  return {};
}

}  // namespace quorvex::store
