// `EdgeCell`: the store's optional edge store (created by the first edge
// write or `enable_edges`) behind its own reader-writer lock, with the
// record deletes', checkpoint's, compaction's and recovery's share of it.
// Without an edge store every read answers as for an empty graph.
//
// Reads take the lock shared for the whole lookup or search and copy their
// answer out; writes take it exclusively only around the change in memory.
// Lock order (→: taken while holding): the storage lock → this lock (a
// checkpoint reads the blob); this lock → the record store's locks
// (compaction's sweep of orphaned edges). Edge writers never hold it
// together with the storage lock: `add_edge` and `add_edges` log and sync
// first, then apply; `remove_edge` applies first, then logs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/store_error.h"
#include "src/vector/graph/edge_store.h"
#include "src/vector/store/guarded.h"
#include "src/vector/store/record_store.h"

namespace quorvex::store {

struct RecoveryContext;
struct WalReplayResult;

class EdgeCell : public Guarded<std::optional<graph::EdgeStore>> {
 public:
  // Creates an empty edge store when there is none (checked again under the
  // exclusive lock, so racing writers never replace each other's store).
  void enable();
  [[nodiscard]] bool has_store() const;

  // The record delete's cascade: removes the id's edges, returns their keys.
  std::vector<graph::EdgeKey> remove_edges_of(std::string_view id);
  // Checkpoint: the edge store's blob; none without an edge store.
  [[nodiscard]] StoreResult<std::optional<std::vector<std::uint8_t>>> blob() const;
  // Compaction: removes the edges whose ends are not both live records.
  void gc_orphaned(const RecordStore& records);
  // Recovery: the snapshot's edges, then the replay's edge deletions, then
  // its added edges.
  [[nodiscard]] StoreResult<void> restore(const RecoveryContext& context,
                                          const WalReplayResult& replay);
};

}  // namespace quorvex::store
