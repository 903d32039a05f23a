// Bringing a store's records back at open: choosing between the storage
// file's manifest and the newer records file, turning the chosen snapshot
// into a `RecordStore`, and replaying the write-ahead log entries that the
// snapshot does not yet hold (file layouts: docs/format/storage_file.md and
// docs/format/wal.md).
//
// The opener calls, in this order: `load_recovery_context`,
// `build_initial_records` (on the context's snapshot and dimensions), then
// `replay_wal_into_records` (with the context's `slim_wal_epoch` and
// `slim_snapshot_loaded`). Any error means the open fails; the caller drops
// everything built so far.
//
// Thread safety: single-threaded, before the store is shared. None of these
// functions keeps a reference to its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "src/common/json_value.h"
#include "src/common/store_error.h"
#include "src/distance/metric.h"
#include "src/vask/vask_file.h"
#include "src/vector/hnsw/types.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/text_replay.h"

namespace quorvex::store {

// What the first recovery step hands to the later ones.
struct RecoveryContext {
  vask::VaskSnapshot snapshot;
  // The records file supplied the ids, tombstones and metadata.
  bool slim_snapshot_loaded = false;
  // The records file's log epoch; 0 when it was not taken.
  std::uint64_t slim_wal_epoch = 0;
  // The records file's dirty slots, ascending; empty when it was not taken.
  std::vector<std::uint32_t> slim_dirty_slots;
  // 1 + the highest slot named (by id or tombstone) in the storage file's
  // own manifest; 0 when it names none. The flush that saved the segment set
  // wrote this manifest, so every slot at or above it is newer than the set.
  std::uint64_t manifest_slot_bound = 0;
  hnsw::HNSWParams hnsw_params;
  std::size_t ef_search = 100;
  distance::Metric distance_metric = distance::Metric::L2;
  // "quantization" is exactly 1 (SQ8).
  bool quantization = false;
  // "text_index" is exactly 1: the store had a text index when it was
  // checkpointed, so its folder and meta.json must be there.
  bool text_index_recorded = false;
  // "text_index_commit": the text index's commit stamp as of the last
  // checkpoint that recorded one.
  std::optional<std::uint64_t> text_index_commit;
  std::size_t dimensions = 0;
};

// Reads the storage file, its vectors file and, when its checkpoint
// generation is newer (see `VaskFile::records_newer_than_vask`), the
// records file; a missing or older records file is ignored. When the
// records file is taken, its dirty slots are added to `file`'s accumulated
// dirty set, so that the next records file still carries them (memory
// only; no file changes).
// Errors: a manifest whose ids or tombstones name a slot that its own
// records and tombstones cannot account for ("Failed to recover records:
// ..."); and "<file>: data corruption: ..." for a damaged records file, a
// records file naming more slots than it accounts for, a vectors file that
// differs from the check its checkpoint recorded, and a log meta record
// whose epoch is older than the chosen snapshot's.
[[nodiscard]] StoreResult<RecoveryContext> load_recovery_context(vask::VaskFile& file);

// The records of `snapshot`: slot count is one more than the highest slot
// named by its id map or tombstones (vectors beyond it are ignored); a
// tombstoned slot is empty; a named slot holds its id, its vector (empty when
// it has none) and its metadata; an unnamed slot with a vector becomes
// "__slot_<n>". The dirty set starts empty. The records take the snapshot's
// vectors and metadata by moving them (a database's vectors are its largest
// part, and the snapshot is dropped once the store is open): both are left
// empty, every other field unchanged. Returned as a prvalue, so the caller
// can initialise a member in place. Precondition: the snapshot passed
// `load_recovery_context`'s slot check.
[[nodiscard]] RecordStore build_initial_records(vask::VaskSnapshot& snapshot, std::size_t dimensions);

// One edge as the replayed log leaves it.
struct ReplayedEdge {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  float weight = 0;
  std::optional<Json> metadata;

  friend bool operator==(const ReplayedEdge& a, const ReplayedEdge& b) {
    return a.from_id == b.from_id && a.to_id == b.to_id && a.edge_type == b.edge_type &&
           a.weight == b.weight && a.metadata.has_value() == b.metadata.has_value() &&
           (!a.metadata || strict_equal(*a.metadata, *b.metadata));
  }
};

struct EdgeKey {
  std::string from_id;
  std::string to_id;
  std::string edge_type;

  friend bool operator==(const EdgeKey&, const EdgeKey&) = default;
};

struct WalReplayResult {
  // The slot given to every replayed insert, in log order.
  std::vector<std::uint32_t> wal_modified_slots;
  // The edges the replayed edge entries leave, in order of first insertion:
  // an edge added and later removed in the log is not here, one removed and
  // added again is. Absent when no InsertEdge entry was replayed. The
  // ancillary step removes every key of `wal_edge_deletes` from the
  // persisted edges first and then adds these.
  std::optional<std::vector<ReplayedEdge>> wal_edge_store;
  // The key of every replayed DeleteEdge entry, in log order.
  std::vector<EdgeKey> wal_edge_deletes;
  // (old slot, new slot) for every replayed insert of an id that was live,
  // in log order. Data kept under the old slot (sparse vectors, token
  // vectors) must follow: applying the pairs in order moves it to the id's
  // final slot (a -> b then b -> c).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> slot_moves;
  // Slots tombstoned by replayed deletes, in log order. Together with the
  // first halves of `slot_moves` these are every slot the replay tombstoned.
  std::vector<std::uint32_t> deleted_slots;
  // The token vectors of the replayed multi-vector writes, by the slot their
  // record holds at the end of the replay: a later rewrite without tokens
  // carries them to its slot, a delete drops them.
  absl::flat_hash_map<std::uint32_t, vask::wal::WalTokens> logged_tokens;
  // The sparse vectors of the replayed sparse writes, by the slot their
  // record holds at the end of the replay, under the same rules. They are
  // newer than any the storage file holds for those records.
  absl::flat_hash_map<std::uint32_t, vask::wal::WalSparse> logged_sparse;
  // The text change of every replayed insert that carried a text and of
  // every replayed delete, in log order (text_replay.h).
  std::vector<ReplayedTextChange> text_changes;
  // Number of InsertNode and DeleteNode entries applied (the records
  // changed; indexes decoded from the storage file need rebuilding).
  std::size_t applied_record_entries = 0;
};

// Applies the log entries that the rebuilt records do not hold yet: none
// when the records file was taken and the log's epoch is not above its
// epoch; else the entries after the last checkpoint entry, less those at or
// below the manifest's "manifest_wal_max_ts" when the records file was not
// taken and the log's epoch equals the manifest's. Entries with a wrong
// checksum or a payload that does not decode are skipped. Errors (the open
// fails): reading the log, "WAL entry has suspicious data_len: {} bytes"
// (with " (max: {})" for an unknown type), and `RecordStore::set`'s own
// errors such as "Vector dimension mismatch: expected {}, got {}".
[[nodiscard]] StoreResult<WalReplayResult> replay_wal_into_records(RecordStore& records,
                                                                   const vask::VaskFile& file,
                                                                   std::uint64_t slim_wal_epoch,
                                                                   bool slim_snapshot_loaded);

}  // namespace quorvex::store
