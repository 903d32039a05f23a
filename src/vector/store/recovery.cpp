#include "src/vector/store/recovery.h"

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <span>
#include <string_view>
#include <tuple>
#include <variant>

#include "src/common/bucket_prefetch.h"
#include "src/vask/wal.h"
#include "src/vector/store/text_cell.h"

namespace quorvex::store {

namespace {

// Every slot below a store's slot count is named by an id, tombstoned, or
// (in files written before ids were kept for every slot) holds a vector. A
// highest slot beyond what the snapshot accounts for can only come from a
// damaged file; trusting it would size the slot list from a stray number.
struct SlotBound {
  std::uint64_t slot_count = 0;  // 1 + highest slot named or tombstoned
  std::uint64_t accounted = 0;   // distinct named or tombstoned slots + vector rows
  std::uint32_t highest = 0;

  [[nodiscard]] bool plausible() const { return slot_count <= accounted && slot_count < RecordStore::MAX_SLOTS; }
};

SlotBound slot_bound(const RoaringBitmap& named_by_ids, std::span<const std::uint32_t> deleted,
                     std::size_t vector_rows) {
  RoaringBitmap named = named_by_ids;
  named |= RoaringBitmap(deleted);
  SlotBound bound;
  if (const auto highest = named.maximum()) {
    bound.highest = *highest;
    bound.slot_count = std::uint64_t{*highest} + 1;
  }
  bound.accounted = named.cardinality() + vector_rows;
  return bound;
}

// Drops the vector and metadata of every slot that no id names: such rows are
// left behind by compactions and unfinished checkpoints, not records.
void drop_unnamed_slots(vask::VaskSnapshot& snapshot) {
  const RoaringBitmap& named = snapshot.named_slots;
  for (std::size_t slot = 0; slot < snapshot.vector_rows; ++slot) {
    const auto s = static_cast<std::uint32_t>(slot);
    if (named.contains(s)) continue;
    if (slot < snapshot.vectors.size()) snapshot.vectors[slot].reset();
    snapshot.metadata.erase(s);
    if (slot < snapshot.slot_metadata.size()) snapshot.slot_metadata[slot].reset();
  }
  std::erase_if(snapshot.row_slots, [&](std::uint32_t slot) { return !named.contains(slot); });
}

// `named` holds the slots of the manifest's ids: a pass over a large id map
// is costly, and the snapshot's load has already made it.
std::uint64_t manifest_slot_bound(const vask::VaskFile& file, const RoaringBitmap& named) {
  const vask::VaskManifest& manifest = file.manifest();
  std::uint64_t bound = file.manifest_reverse_slot_bound();
  if (const auto highest = manifest.deleted.maximum()) bound = std::max(bound, std::uint64_t{*highest} + 1);
  if (const auto highest = named.maximum()) bound = std::max(bound, std::uint64_t{*highest} + 1);
  return bound;
}

std::optional<Json> parse_metadata(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::nullopt;
  return parse_stored_json(*bytes);
}

// The edges of the replayed log, keyed like the edge store (from, to, type),
// remembering the order in which keys first appeared.
class ReplayedEdges {
 public:
  void add(ReplayedEdge edge) {
    auto key = std::make_tuple(edge.from_id, edge.to_id, edge.edge_type);
    if (const auto it = index_.find(key); it != index_.end()) {
      edges_[it->second] = std::move(edge);
      return;
    }
    index_.emplace(std::move(key), edges_.size());
    edges_.push_back(std::move(edge));
  }

  void remove(const EdgeKey& key) {
    const auto it = index_.find(std::make_tuple(key.from_id, key.to_id, key.edge_type));
    if (it == index_.end()) return;
    edges_[it->second].reset();
    index_.erase(it);
  }

  [[nodiscard]] std::vector<ReplayedEdge> take() && {
    std::vector<ReplayedEdge> out;
    out.reserve(index_.size());
    for (auto& edge : edges_) {
      if (edge) out.push_back(std::move(*edge));
    }
    return out;
  }

 private:
  absl::flat_hash_map<std::tuple<std::string, std::string, std::string>, std::size_t> index_;
  std::vector<std::optional<ReplayedEdge>> edges_;
};

}  // namespace

StoreResult<RecoveryContext> load_recovery_context(vask::VaskFile& file) {
  RecoveryContext context;
  const auto cutoff = file.manifest_wal_replay_cutoff();

  const std::uint64_t log_epoch = file.wal_truncation_epoch();
  const auto log_meta_damaged = [&](std::uint64_t snapshot_epoch, const char* snapshot) {
    return StoreError(IoError(
        IoErrorKind::InvalidData,
        fmt::format("{}: data corruption: log epoch {} is older than the {}'s {}",
                    vask::wal::meta_path(file.wal().path()).string(), log_epoch, snapshot, snapshot_epoch)));
  };
  // Every snapshot is written under the log epoch then in force, and the
  // epoch only grows: a smaller one means the meta record was damaged, and
  // trusting it would skip or misplace the whole log.
  if (cutoff && log_epoch < cutoff->first) return make_error(log_meta_damaged(cutoff->first, "storage file"));

  // A damaged records file is an error, not a fallback to the older
  // manifest: that would silently drop every record it alone holds.
  ASSIGN_OR_RETURN(std::optional<vask::SlimRecordsSnapshot> slim, file.load_newer_records_snapshot());
  if (slim && log_epoch < slim->wal_truncation_epoch) {
    return make_error(log_meta_damaged(slim->wal_truncation_epoch, "records file"));
  }

  RoaringBitmap slim_named;
  std::optional<RoaringBitmap> extra_live;
  if (slim) {
    slim_named = vask::slots_named_by(slim->id_to_slot);
    if (!slim_named.is_empty()) extra_live = slim_named;
  }

  // The rows the chosen snapshot reads are checked before they are used,
  // in the pass that copies them.
  std::optional<vask::VectorsCheck> check;
  if (file.get_config("vec_file") == std::optional<std::uint64_t>(1)) {
    check = slim ? slim->vectors_check : file.manifest_vectors_check();
  }
  ASSIGN_OR_RETURN(context.snapshot, file.load_checked_snapshot(extra_live, check));
  vask::VaskSnapshot& snapshot = context.snapshot;
  context.manifest_slot_bound = manifest_slot_bound(file, snapshot.named_slots);

  if (slim) {
    const SlotBound bound = slot_bound(slim_named, slim->deleted, snapshot.vector_rows);
    if (!bound.plausible()) {
      return make_error(StoreError(IoError(
          IoErrorKind::InvalidData,
          fmt::format("{}: data corruption: names slot {} but accounts for only {} slots",
                      file.records_path().string(), bound.highest, bound.accounted))));
    }
  }

  if (slim) {
    snapshot.id_to_slot = std::move(slim->id_to_slot);
    snapshot.named_slots = std::move(slim_named);
    snapshot.deleted = std::move(slim->deleted);
    snapshot.metadata = std::move(slim->metadata);
    snapshot.slot_metadata = {};
    context.slim_dirty_slots = slim->dirty_since_flush.to_vector();
    context.slim_wal_epoch = slim->wal_truncation_epoch;
    context.slim_snapshot_loaded = true;
    file.seed_accumulated_dirty(slim->dirty_since_flush);
  } else {
    const SlotBound bound = slot_bound(snapshot.named_slots, snapshot.deleted, snapshot.vector_rows);
    if (!bound.plausible()) {
      return make_error(StoreError::format(
          "Failed to recover records: the storage file names slot {} but accounts for only {} slots",
          bound.highest, bound.accounted));
    }
    if (cutoff && file.wal_truncation_epoch() > cutoff->first) drop_unnamed_slots(snapshot);
  }

  // Rows of a vectors file are only ever written for records; an unnamed one
  // is a stale row, never a record of its own.
  if (file.get_config("vec_file") == std::optional<std::uint64_t>(1)) drop_unnamed_slots(snapshot);

  const vask::VaskHeader& header = file.header();
  context.quantization = file.get_quantization_mode() == std::optional<std::uint64_t>(1);
  context.text_index_recorded = file.get_config(TEXT_INDEX_CONFIG_KEY) == std::optional<std::uint64_t>(1);
  context.text_index_commit = file.get_config(TEXT_INDEX_COMMIT_CONFIG_KEY);
  context.hnsw_params.m = header.hnsw_m;
  context.hnsw_params.ef_construction = header.hnsw_ef_construction;
  context.hnsw_params.ml = hnsw::DEFAULT_ML;
  context.hnsw_params.seed = 42;
  context.hnsw_params.max_level = 8;
  context.hnsw_params.use_quantized_construction = false;
  context.ef_search = header.hnsw_ef_search;
  context.distance_metric = header.metric;
  context.dimensions = snapshot.dimensions;
  return context;
}

RecordStore build_initial_records(vask::VaskSnapshot& snapshot, std::size_t dimensions) {
  const RoaringBitmap deleted(std::span<const std::uint32_t>(snapshot.deleted));

  // One pass over the id map (a large one is costly to walk) both sizes the
  // slot list and names its slots. The cap guards the precondition for
  // callers that skipped the context's check.
  constexpr std::uint64_t SLOT_CAP = RecordStore::MAX_SLOTS - 1;
  std::vector<std::string_view> slot_ids;
  for (const auto& [id, slot] : snapshot.id_to_slot) {
    if (slot >= SLOT_CAP) continue;
    if (slot >= slot_ids.size()) slot_ids.resize(std::size_t{slot} + 1);
    slot_ids[slot] = id;
  }
  std::uint64_t slot_count = slot_ids.size();
  if (const auto highest = deleted.maximum()) slot_count = std::max(slot_count, std::uint64_t{*highest} + 1);
  slot_count = std::min(slot_count, SLOT_CAP);
  slot_ids.resize(slot_count);
  deleted.for_each([&](std::uint32_t slot) {
    if (slot >= slot_count) return false;
    slot_ids[slot] = {};
    return true;
  });

  // The slots whose rows the snapshot's row container already holds.
  std::vector<std::uint8_t> has_row(snapshot.rows != nullptr ? slot_count : 0, 0);
  for (const std::uint32_t slot : snapshot.row_slots) {
    if (slot < has_row.size()) has_row[slot] = 1;
  }

  // A live slot with a vector but no id keeps its vector under a name of its
  // own. The names live in a deque, which never moves what it holds.
  std::deque<std::string> slot_names;
  for (std::uint64_t slot = 0; slot < slot_count; ++slot) {
    if (slot_ids[slot].data() != nullptr) continue;
    const bool vector = slot < snapshot.vectors.size() && snapshot.vectors[slot];
    const bool row = slot < has_row.size() && has_row[slot] != 0;
    if ((!vector && !row) || deleted.contains(static_cast<std::uint32_t>(slot))) continue;
    slot_ids[slot] = slot_names.emplace_back(fmt::format("__slot_{}", slot));
  }

  // The store takes each slot's parts straight from the snapshot: gathering
  // them into records first was a fifth of a large store's open. It asks in
  // ascending slot order, so the bucket of a slot a few places on is fetched
  // while this one is taken.
  const auto take_metadata = [&](std::uint32_t slot) -> std::optional<Json> {
    if (!snapshot.slot_metadata.empty()) {
      if (slot >= snapshot.slot_metadata.size()) return std::nullopt;
      return std::move(snapshot.slot_metadata[slot]);
    }
    constexpr auto AHEAD = static_cast<std::uint32_t>(BUCKET_PREFETCH_AHEAD);
    if (slot < RecordStore::MAX_SLOTS - AHEAD) snapshot.metadata.prefetch(slot + AHEAD);
    const auto it = snapshot.metadata.find(slot);
    if (it == snapshot.metadata.end()) return std::nullopt;
    return std::move(it->second);
  };
  // The store cannot move, so it is returned as built; the snapshot's
  // emptied parts are released once it is.
  struct ReleaseTaken {
    vask::VaskSnapshot& snapshot;
    ~ReleaseTaken() {
      snapshot.vectors.clear();
      snapshot.vectors.shrink_to_fit();
      snapshot.metadata.clear();
      snapshot.slot_metadata.clear();
      snapshot.slot_metadata.shrink_to_fit();
      snapshot.row_slots.clear();
      snapshot.row_slots.shrink_to_fit();
    }
  };
  const ReleaseTaken release{snapshot};
  const auto dims = static_cast<std::uint32_t>(std::min<std::size_t>(dimensions, 0xFFFFFFFFu));
  return RecordStore::from_snapshot(RecordStore::SnapshotSlots{slot_ids, snapshot.vectors, take_metadata}, deleted,
                                    dims, RecordStore::SnapshotRows{std::move(snapshot.rows), std::move(has_row)});
}

namespace {

// Keeps `logged` keyed by the slot each record holds at the end of the
// replay: an insert that logged a value puts it at the record's new slot,
// one that logged none carries the record's value there.
template <class Logged>
void follow_insert(absl::flat_hash_map<std::uint32_t, Logged>& logged, std::optional<std::uint32_t> old_slot,
                   std::uint32_t slot, std::optional<Logged>&& value) {
  if (value) {
    if (old_slot) logged.erase(*old_slot);
    logged.insert_or_assign(slot, std::move(*value));
  } else if (old_slot) {
    if (auto moved = logged.extract(*old_slot)) logged.insert_or_assign(slot, std::move(moved.mapped()));
  }
}

}  // namespace

StoreResult<WalReplayResult> replay_wal_into_records(RecordStore& records, const vask::VaskFile& file,
                                                     std::uint64_t slim_wal_epoch, bool slim_snapshot_loaded) {
  WalReplayResult result;
  const std::uint64_t log_epoch = file.wal_truncation_epoch();
  // The records file is written before the log is truncated, under the
  // epoch then in force: an epoch not above it means it holds every entry.
  if (slim_snapshot_loaded && log_epoch <= slim_wal_epoch) return result;

  ASSIGN_OR_RETURN(std::vector<vask::WalEntry> entries, file.pending_wal_entries());

  std::optional<std::uint64_t> covered_through;
  if (!slim_snapshot_loaded) {
    if (const auto cutoff = file.manifest_wal_replay_cutoff(); cutoff && cutoff->second && log_epoch == cutoff->first) {
      covered_through = cutoff->second;
    }
  }

  std::optional<ReplayedEdges> edges;
  for (const vask::WalEntry& entry : entries) {
    if (covered_through && entry.header.timestamp <= *covered_through) continue;
    const std::span<const std::uint8_t> payload(entry.data);
    switch (entry.header.entry_type) {
      case vask::WalEntryType::InsertNode: {
        auto data = vask::wal::parse_wal_insert(payload);
        if (!data) break;
        const std::optional<std::uint32_t> old_slot = records.get_slot(data->id);
        ASSIGN_OR_RETURN(const std::uint32_t slot,
                         records.set(data->id, data->vector, parse_metadata(data->metadata)));
        result.wal_modified_slots.push_back(slot);
        if (old_slot) result.slot_moves.emplace_back(*old_slot, slot);
        follow_insert(result.logged_tokens, old_slot, slot, std::move(data->tokens));
        follow_insert(result.logged_sparse, old_slot, slot, std::move(data->sparse));
        if (data->text) result.text_changes.push_back({std::move(data->id), std::move(data->text)});
        ++result.applied_record_entries;
        break;
      }
      case vask::WalEntryType::DeleteNode: {
        auto data = vask::wal::parse_wal_delete(payload);
        if (!data) break;
        if (const auto slot = records.delete_id(data->id)) {
          result.deleted_slots.push_back(*slot);
          result.logged_tokens.erase(*slot);
          result.logged_sparse.erase(*slot);
        }
        result.text_changes.push_back({std::move(data->id), std::nullopt});
        ++result.applied_record_entries;
        break;
      }
      case vask::WalEntryType::InsertEdge: {
        auto data = vask::wal::parse_wal_insert_edge(payload);
        if (!data) break;
        if (!edges) edges.emplace();
        edges->add(ReplayedEdge{std::move(data->from_id), std::move(data->to_id), std::move(data->edge_type),
                                data->weight, parse_metadata(data->metadata)});
        break;
      }
      case vask::WalEntryType::DeleteEdge: {
        auto data = vask::wal::parse_wal_delete_edge(payload);
        if (!data) break;
        EdgeKey key{std::move(data->from_id), std::move(data->to_id), std::move(data->edge_type)};
        if (edges) edges->remove(key);
        result.wal_edge_deletes.push_back(std::move(key));
        break;
      }
      case vask::WalEntryType::Checkpoint:
        break;
    }
  }
  if (edges) result.wal_edge_store = std::move(*edges).take();
  return result;
}

}  // namespace quorvex::store
