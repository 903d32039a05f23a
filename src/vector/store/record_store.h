// The records of one store: each record (id, dense vector, JSON metadata) at
// a numbered slot.
//
// Slots are append-only. Writing a record always takes a new slot (the
// current slot count) and tombstones the slot its id held before; a delete
// only tombstones. A slot number therefore keeps naming the same record until
// `compact` renumbers the store, and every other index (vector index,
// metadata index, sparse index, vectors file) is keyed by slot. A slot is
// live when it is below the slot count and not in `deleted`; its content is
// not consulted. Tombstoned slots keep their records until compaction.
//
// The vectors live in one `FloatRows` container addressed by slot rather
// than in one heap block per record: a row is written once, before its slot
// is published, and never moves, so a graph may read the same rows by slot
// (`rows()`) instead of holding a copy. Compaction fills a new container;
// the old one lives on while anyone holds it. A vector whose length is not
// the container's width (empty vectors written before the dimensions were
// fixed, or a snapshot that mixes lengths) is kept on its own beside it.
//
// Concurrency. Any number of readers run beside one writer. Writers (`set`,
// `append_batch`, `delete_id`, `update_metadata`, `compact`) are serialised
// by the caller: the database layer holds its lock exclusively around every
// write, and recovery is single-threaded. Debug builds check this with a writer counter (a
// second writer at once throws `InvariantViolation`).
// Lock orders (-> means "taken while holding"):
//   set, step 2:        map shard (read, released), then deleted (write)
//                       -> dirty_slots (write)
//   set, steps 3 and 4: slots (write) -> map shard (write), dirty_slots (write)
//   delete_id:          map shard (read, released), then deleted (write)
//                       -> dirty_slots (write, released), map shard (write)
//   append_batch:       slots (write) -> map shards (write, one per task);
//                       released, then deleted (write) -> dirty_slots (write)
//   update_metadata:    slots (write) -> dirty_slots (write)
//   compact:            slots (read) -> deleted (read), released; then
//                       slots (write) -> map shards (write), one at a time
// No operation holds a map shard while taking another lock, so the graph has
// no cycle. Readers never hold two of these locks at once: a lookup's shard
// lock is released before `deleted` is taken, and `deleted` before `slots`.
// `live_count` and `dimensions` are sequentially consistent atomics, read
// without locks.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>
#include <absl/hash/hash.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/float_rows.h"
#include "src/common/json_value.h"
#include "src/common/result.h"
#include "src/common/roaring_bitmap.h"
#include "src/vector/store/id_arena.h"

namespace quorvex::store {

// One record. Copies are deep (the JSON value recursively).
struct Record {
  std::string id;
  std::vector<float> vector;
  std::optional<Json> metadata;

  bool operator==(const Record& other) const {
    return id == other.id && vector == other.vector &&
           metadata.has_value() == other.metadata.has_value() &&
           (!metadata.has_value() || strict_equal(*metadata, *other.metadata));
  }
};

// The failure of a record-store write; `message` is the complete text, which
// the store's own error carries upward unchanged.
struct RecordStoreError {
  std::string message;
};

template <class T>
using RecordResult = Result<T, RecordStoreError>;

class RecordStore {
 public:
  // Slot count at which writes are refused: no write hands out slot 2^32 - 1
  // or beyond, so every slot and the slot count itself fit in a u32.
  static constexpr uint64_t MAX_SLOTS = 0xFFFFFFFFull;

  explicit RecordStore(uint32_t dimensions = 0);
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // Rows a loader has already put in place: row `slot` of `container`
  // (reserved, not yet published) is the vector of each slot whose `filled`
  // entry is non-zero, whose record then holds an empty vector.
  struct SnapshotRows {
    std::shared_ptr<FloatRows> container;
    std::vector<std::uint8_t> filled;
  };
  // A store holding `slots` unchanged, with `deleted` as its tombstones. The
  // id map holds every live slot that holds a record (the later slot wins
  // when a snapshot lists one id live twice; the earlier one is then
  // tombstoned so the map and `live_count` stay in step). `dirty_slots` is
  // empty. With `rows`, the store adopts that container as its own, which
  // must be as wide as `dimensions` when they are not 0. Precondition:
  // slots.size() < MAX_SLOTS (loaders cap slot counts).
  static RecordStore from_snapshot(std::vector<std::optional<Record>> slots, RoaringBitmap deleted,
                                   uint32_t dimensions, SnapshotRows rows = {});
  // The parts of a loaded snapshot, which the store takes apart as it fills
  // itself instead of first gathering them into records. Slot `s` (below
  // `ids.size()`) holds a record exactly when `ids[s].data()` is not null;
  // its id is copied from there. Its vector is `vectors[s]` when `s` is below
  // that span's size and the entry holds one (moved from; none counts as
  // empty). `take_metadata(s)` is called once for each slot holding a record,
  // from pool threads, several at once for distinct slots.
  struct SnapshotSlots {
    std::span<const std::string_view> ids;
    std::span<std::optional<std::vector<float>>> vectors;
    absl::FunctionRef<std::optional<Json>(uint32_t)> take_metadata;
  };
  // As the form above, from the parts of a snapshot.
  static RecordStore from_snapshot(SnapshotSlots slots, RoaringBitmap deleted, uint32_t dimensions,
                                   SnapshotRows rows = {});

  [[nodiscard]] uint32_t dimensions() const { return dimensions_.load(); }
  // Fixes the dimensions when they are still 0; otherwise does nothing.
  void set_dimensions(uint32_t dimensions);
  // Number of live records.
  [[nodiscard]] uint32_t len() const { return live_count_.load(); }
  [[nodiscard]] bool is_empty() const { return len() == 0; }
  // Number of slots, tombstoned ones included.
  [[nodiscard]] uint32_t slot_count() const;
  [[nodiscard]] uint32_t deleted_count() const;

  // Appends the record at a new slot and returns it; the id's previous slot,
  // if any, is tombstoned. Errors, with nothing changed:
  // "Vector dimension mismatch: expected {}, got {}" and, when the store
  // already holds MAX_SLOTS slots, "Slot limit reached: ...".
  [[nodiscard]] RecordResult<uint32_t> set(std::string_view id, std::span<const float> vector,
                                           std::optional<Json> metadata);
  // The same, taking the caller's vector and freeing its buffer once the
  // record holds a copy, so that a batch write holds each vector once while
  // it runs. On an error the vector is left as given.
  [[nodiscard]] RecordResult<uint32_t> set(std::string_view id, std::vector<float>&& vector,
                                           std::optional<Json> metadata);
  // One record of `append_batch`. `owned`, when set, is the caller's buffer
  // of `vector`, freed once the record holds its copy.
  struct NewRecord {
    std::string_view id;
    std::span<const float> vector;
    const Json* metadata = nullptr;
    std::vector<float>* owned = nullptr;
  };
  // Appends the records at consecutive new slots, the first returned, with
  // the outcome of `set` called for each in order (an id named twice keeps
  // the later slot, the earlier is tombstoned); the rows are copied and the
  // id map filled on the pool. Every vector must have the store's
  // dimensions (non-zero) and the slots must fit under the slot limit:
  // otherwise nothing changes and the result is empty, for the caller to
  // write the records one by one (which gives `set`'s errors in order).
  // Readers may see the new slots before a duplicate's earlier slot is
  // tombstoned.
  [[nodiscard]] std::optional<uint32_t> append_batch(std::span<const NewRecord> records);
  // The record store's delete (`delete` itself is a C++ keyword): tombstones
  // the id's live slot and returns it; none (and nothing changed) for an id
  // that is not live. The record stays in its slot until compaction.
  std::optional<uint32_t> delete_id(std::string_view id);
  // Replaces the metadata of the record at `slot`, tombstoned or not, and
  // marks the slot dirty. "Slot {} not found" past the end or on an empty
  // slot, with nothing changed.
  [[nodiscard]] RecordResult<void> update_metadata(uint32_t slot, Json metadata);

  // Readers. Absent ids, out-of-range and empty slots give none.
  [[nodiscard]] std::optional<uint32_t> get_slot(std::string_view id) const;
  [[nodiscard]] std::optional<Record> get(std::string_view id) const;
  // None for a tombstoned slot.
  [[nodiscard]] std::optional<Record> get_by_slot(uint32_t slot) const;
  [[nodiscard]] std::optional<std::pair<std::string, std::optional<Json>>> get_result_fields_by_slot(
      uint32_t slot) const;
  // `get_result_fields_by_slot` of every slot, in order, with each lock
  // taken once for all of them (`deleted`, released, then `slots`) rather
  // than once per slot: the hits of one search.
  // With `EmptyMetadata::Omit`, metadata that is an object without keys is
  // left out (none) instead of copied, for a reader that shows both alike.
  enum class EmptyMetadata { Copy, Omit };
  [[nodiscard]] std::vector<std::optional<std::pair<std::string, std::optional<Json>>>>
  get_result_fields_by_slots(std::span<const uint32_t> slots, EmptyMetadata empty = EmptyMetadata::Copy) const;
  // Calls visit(i, metadata) for each id i in order with the live record's
  // metadata, unchanged and uncopied (null when the id has no live record),
  // each lock taken once for all of them: the hits of one text search. The
  // pointer is valid during its call only; `visit` must take no lock of
  // this store.
  void visit_metadata_by_ids(std::span<const std::string_view> ids,
                             absl::FunctionRef<void(std::size_t, const std::optional<Json>*)> visit) const;
  // Tombstoned slots still answer these two.
  [[nodiscard]] std::optional<std::string> get_id(uint32_t slot) const;
  [[nodiscard]] std::optional<std::vector<float>> get_vector(uint32_t slot) const;
  // The vector of a slot that holds a record, borrowed without a copy: the
  // floats stay valid and unchanged until `compact` or the store's end, so
  // only the writer (or a caller that excludes `compact`) may keep them past
  // this call. Empty for an out-of-range or empty slot.
  [[nodiscard]] std::span<const float> stored_vector(uint32_t slot) const;
  // The number of floats in the vectors of the live records, counted in
  // place (`deleted`, released, then `slots`) without copying a record.
  [[nodiscard]] std::uint64_t live_vector_floats() const;
  // The bytes the records hold in memory, tombstoned ones included: the
  // slot array, the ids' arena, the vectors held in memory, each record's
  // metadata on the heap, and the id map's tables (estimates of the
  // allocator's blocks, see heap_footprint.h). Takes `slots` (read), released, then each map shard
  // (read) in turn.
  [[nodiscard]] std::size_t memory_usage() const;
  // The row container of the vectors, shared: row `slot` is the vector of
  // every record slot whose length is the container's width (see
  // `row_of`). A holder keeps reading it after a compaction has moved the
  // store to a new container. Null until the dimensions or the first
  // non-empty vector are known.
  [[nodiscard]] std::shared_ptr<const FloatRows> rows() const;
  // The slot's row in `rows()` when its record's vector is one (a record
  // whose vector has another length, an empty or out-of-range slot: null).
  // The row lives as long as the container.
  [[nodiscard]] const float* row_of(uint32_t slot) const;
  // Calls f(row_of) under the `slots` read lock, where row_of(slot) gives
  // what `row_of(slot)` gives without taking the lock for each slot: any
  // thread may call it while f runs (a load looking up every node's row on
  // the pool contended on the lock). `f` must not call back into this
  // store's writers.
  template <class F>
  decltype(auto) with_row_lookup(F&& f) const {
    std::shared_lock lock(slots_mutex_);
    const auto row_of_locked = [this](uint32_t slot) -> const float* {
      if (rows_ == nullptr || slot >= slots_.size() || !slots_[slot].present() || odd_vectors_.contains(slot)) {
        return nullptr;
      }
      return rows_->row(slot);
    };
    return std::forward<F>(f)(row_of_locked);
  }
  // Below the slot count and not tombstoned; the slot's content is ignored.
  [[nodiscard]] bool is_live(uint32_t slot) const;

  // Calls f(vector) with the record's vector borrowed under the `slots` read
  // lock, or f(std::nullopt) when the slot is out of range or empty;
  // tombstoning does not matter. `f` must not call back into this store's
  // writers.
  template <class F>
  decltype(auto) with_vector_by_slot(uint32_t slot, F&& f) const {
    std::shared_lock lock(slots_mutex_);
    if (slot < slots_.size() && slots_[slot].present()) {
      return std::forward<F>(f)(std::optional<std::span<const float>>(vector_of_locked(slot)));
    }
    return std::forward<F>(f)(std::optional<std::span<const float>>());
  }

  // Copies the record's vector into `out` (resized to its length) under the
  // `slots` read lock; false, leaving `out` alone, when the slot is out of
  // range or empty; tombstoning does not matter. A row the vectors file
  // serves is read from the file, not through its mapping (see
  // `FloatRows::read_row`): rescoring reads a few rows per search, which
  // would otherwise map the file's pages into the process one by one.
  [[nodiscard]] bool read_vector_by_slot(uint32_t slot, std::vector<float>& out) const;

  // Calls f(metadata) with the record's metadata borrowed under the `slots`
  // read lock: a pointer to the record's (possibly absent) metadata, or null
  // when the slot is out of range or empty; tombstoning does not matter.
  // Nothing is copied, so a filter can test a record without copying it.
  // `f` must not call back into this store's writers.
  template <class F>
  decltype(auto) with_metadata_by_slot(uint32_t slot, F&& f) const {
    std::shared_lock lock(slots_mutex_);
    const std::optional<Json>* metadata =
        slot < slots_.size() && slots_[slot].present() ? &slots_[slot].metadata() : nullptr;
    return std::forward<F>(f)(metadata);
  }

  // Calls f(slot, metadata) for every slot below the slot count that holds a
  // record, tombstoned or not, in ascending order, with the metadata
  // borrowed under one `slots` read lock. `f` must not call back into this
  // store's writers.
  template <class F>
  void for_each_metadata(F&& f) const {
    std::shared_lock lock(slots_mutex_);
    for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
      if (slots_[slot].present()) f(slot, slots_[slot].metadata());
    }
  }

  // Calls f(gathered_slots, vectors) under the `slots` read lock, where
  // `vectors[i]` is the vector of `gathered_slots[i]`: the given slots in the
  // given order, skipping those out of range or empty. The two spans always
  // have the same length, so a skipped slot can never shift a vector onto
  // the wrong slot.
  template <class F>
  decltype(auto) with_vectors_by_slots(std::span<const uint32_t> slots, F&& f) const {
    std::shared_lock lock(slots_mutex_);
    std::vector<uint32_t> gathered;
    std::vector<std::span<const float>> vectors;
    gathered.reserve(slots.size());
    vectors.reserve(slots.size());
    for (const uint32_t slot : slots) {
      if (slot < slots_.size() && slots_[slot].present()) {
        gathered.push_back(slot);
        vectors.push_back(vector_of_locked(slot));
      }
    }
    return std::forward<F>(f)(std::span<const uint32_t>(gathered),
                              std::span<const std::span<const float>>(vectors));
  }

  // Snapshot of the live records in ascending slot order: the slot list is
  // copied first, then the tombstones; later writes are not seen.
  [[nodiscard]] std::vector<std::pair<uint32_t, Record>> iter_live() const;
  // (slot, metadata) of every slot whose record has metadata, tombstoned
  // slots included, in ascending slot order.
  [[nodiscard]] std::vector<std::pair<uint32_t, Json>> iter_metadata() const;
  [[nodiscard]] RoaringBitmap deleted_bitmap() const;
  // A copy of the id map (one entry per live id), shard by shard.
  [[nodiscard]] absl::flat_hash_map<std::string, uint32_t> id_to_slot_ref() const;

  [[nodiscard]] bool has_dirty_slots() const;
  // Empties and returns the dirty-slot set (taken by a checkpoint).
  [[nodiscard]] RoaringBitmap take_dirty_slots();
  // Puts back dirty slots taken by a checkpoint that failed.
  void restore_dirty_slots(const RoaringBitmap& slots);

  // Serves the rows that the committed vectors file behind `fd` holds (its
  // first `committed_bytes` bytes, row `slot` at slot × dimensions × 4)
  // from a read-only map of that file instead of memory, wherever the
  // file repeats a whole chunk of the container's rows; readers keep
  // reading the same floats at the same addresses. Rows beyond the
  // committed length, and chunks the file does not repeat, stay in memory.
  // The caller is a writer (serialised with the others) and guarantees
  // that the file's committed bytes are never rewritten or cut in place
  // while served. Returns the chunks served from the file.
  std::uint64_t serve_rows_from_file(int fd, std::uint64_t committed_bytes);

  // The row container a compaction moves the records to: the live records'
  // rows in slot order (a vector of another length skipped, as in
  // `rows()`), or null without a container. A graph built over it before
  // `compact(prepared)` adopts it reads the records' own rows afterwards.
  // The caller keeps writers out between the two calls.
  [[nodiscard]] std::shared_ptr<FloatRows> compacted_rows() const;
  // Renumbers the live records densely in their old order and returns
  // old slot -> new slot. Empties `deleted` and marks every new slot dirty.
  // Rows of the old container served from a file go back to memory when
  // anyone else still holds it: a later checkpoint may cut or reuse that
  // file once no record refers to it.
  // The records move to `prepared` (from `compacted_rows`, with no write
  // since) or, when it is null, to a container made here. The caller holds
  // the store's write lock exclusively.
  absl::flat_hash_map<uint32_t, uint32_t> compact(std::shared_ptr<FloatRows> prepared = nullptr);

  // Lowers the slot limit, so that tests can reach it without billions of
  // records.
  void set_slot_limit_for_testing(uint64_t limit) { slot_limit_ = limit; }

 private:
  static constexpr size_t SHARD_COUNT = 16;

  // A record without its vector, which lives in `rows_` (or
  // `odd_vectors_`), narrowed to what a slot needs, two words: its id is a
  // handle into `ids_` (null for a slot that holds no record), and metadata
  // that is absent or an object without keys (what a record written without
  // metadata holds) points at one shared value rather than a heap block per
  // record.
  class StoredRecord {
   public:
    StoredRecord() = default;
    StoredRecord(const char* id, std::optional<Json> metadata);
    StoredRecord(StoredRecord&&) noexcept = default;
    StoredRecord& operator=(StoredRecord&&) noexcept = default;

    [[nodiscard]] bool present() const { return id_ != nullptr; }
    [[nodiscard]] std::string_view id() const { return IdArena::view(id_); }
    // The handle of the id in the store's arena.
    [[nodiscard]] const char* id_handle() const { return id_; }
    [[nodiscard]] const std::optional<Json>& metadata() const;
    void set_metadata(std::optional<Json> metadata);
    // The heap bytes behind the metadata.
    [[nodiscard]] std::size_t metadata_heap_bytes() const;

   private:
    // Frees only what it owns: never the shared values.
    struct MetadataDelete {
      void operator()(const std::optional<Json>* metadata) const;
    };
    [[nodiscard]] bool owns_metadata() const;
    const char* id_ = nullptr;
    std::unique_ptr<const std::optional<Json>, MetadataDelete> metadata_;
  };
  static_assert(sizeof(StoredRecord) == 16);

  // An id map entry: the handle of the id in `ids_` (that of whichever slot
  // put it there; every slot of one id holds the same characters), kept in
  // two halves so that an entry takes twelve bytes, and the id's live slot.
  struct IdEntry {
    std::array<uint32_t, 2> handle_halves;
    mutable uint32_t slot;
    static IdEntry of(const char* handle, uint32_t slot) {
      IdEntry entry{{}, slot};
      std::memcpy(entry.handle_halves.data(), &handle, sizeof(handle));
      return entry;
    }
    [[nodiscard]] absl::string_view id() const {
      const char* handle = nullptr;
      std::memcpy(&handle, handle_halves.data(), sizeof(handle));
      const std::string_view view = IdArena::view(handle);
      return {view.data(), view.size()};
    }
  };
  static_assert(sizeof(IdEntry) == 12);
  struct IdEntryHash {
    using is_transparent = void;
    std::size_t operator()(absl::string_view id) const { return absl::Hash<absl::string_view>{}(id); }
    std::size_t operator()(const IdEntry& entry) const { return (*this)(entry.id()); }
  };
  struct IdEntryEq {
    using is_transparent = void;
    static absl::string_view view(absl::string_view id) { return id; }
    static absl::string_view view(const IdEntry& entry) { return entry.id(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return view(a) == view(b); }
  };
  using IdMap = absl::flat_hash_set<IdEntry, IdEntryHash, IdEntryEq>;

  struct SnapshotTag {};
  RecordStore(SnapshotTag, SnapshotSlots slots, RoaringBitmap deleted, uint32_t dimensions, SnapshotRows rows);

  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    IdMap map;
  };

  class WriterScope;

  static std::size_t shard_index(std::string_view id);
  Shard& shard_for(std::string_view id) const;
  // The live slot of each of `ids` into `slots` (as long), `none` for an id
  // that has none, each shard's lock taken once for all of them.
  void find_slots(std::span<const std::string_view> ids, std::span<uint32_t> slots, uint32_t none) const;
  void clear_id_map();
  // The vector of a slot that holds a record. The caller holds `slots`.
  [[nodiscard]] std::span<const float> vector_of_locked(uint32_t slot) const {
    if (!odd_vectors_.empty()) {
      if (const auto it = odd_vectors_.find(slot); it != odd_vectors_.end()) return it->second;
    }
    if (rows_ == nullptr) return {};
    return rows_->row_span(slot);
  }
  // Appends the vector of `slot`, the container's next row: a row when its
  // length is the width, else on its own (the row is then skipped). The
  // caller holds `slots` (write) and has placed the slot's record.
  void append_vector_locked(uint32_t slot, std::span<const float> vector);
  // Makes the row container of `width` when there is none, its first
  // `slots_before` rows skipped (their records hold empty vectors). The
  // caller holds `slots` (write).
  void ensure_rows_locked(uint32_t width, uint32_t slots_before);
  [[nodiscard]] Record record_locked(uint32_t slot) const;

  // Puts the id behind `handle` (in `ids_`) in the shard's map at `slot`
  // (replacing its slot when it is there) and returns the slot it replaced.
  // The caller holds the shard (write).
  static std::optional<uint32_t> map_id_locked(Shard& shard, const char* handle, uint32_t slot);

  mutable std::shared_mutex slots_mutex_;
  std::vector<StoredRecord> slots_;
  // The characters of every slot's id; written under `slots` (write).
  IdArena ids_;
  // Null until the dimensions or the first non-empty vector are known; then
  // one row per slot.
  std::shared_ptr<FloatRows> rows_;
  absl::flat_hash_map<uint32_t, std::vector<float>> odd_vectors_;
  mutable std::shared_mutex deleted_mutex_;
  RoaringBitmap deleted_;
  mutable std::array<Shard, SHARD_COUNT> id_to_slot_;
  std::atomic<uint32_t> live_count_{0};
  std::atomic<uint32_t> dimensions_{0};
  mutable std::shared_mutex dirty_mutex_;
  RoaringBitmap dirty_slots_;
  uint64_t slot_limit_ = MAX_SLOTS;
#ifndef NDEBUG
  std::atomic<int> active_writers_{0};
#endif
};

}  // namespace quorvex::store
