#include "src/vector/store/record_store.h"

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "src/common/bucket_prefetch.h"
#include "src/common/heap_footprint.h"
#include "src/common/invariant.h"
#include "src/common/task_fence.h"

namespace quorvex::store {

// Counts the writers inside the store in debug builds: writers must be
// serialised by the caller, and a second one at once is a programming error.
class RecordStore::WriterScope {
 public:
#ifndef NDEBUG
  explicit WriterScope(RecordStore& store) : counter_(store.active_writers_) {
    const int before = counter_.fetch_add(1);
    if (before != 0) {
      counter_.fetch_sub(1);
      fail_invariant("RecordStore: two writers at once; writers must be serialised by the caller");
    }
  }
  ~WriterScope() { counter_.fetch_sub(1); }

 private:
  std::atomic<int>& counter_;
#else
  explicit WriterScope(RecordStore&) {}
#endif
};

namespace {

// Debian's abseil may be built with its own string_view type, so lookups by a
// borrowed id go through absl::string_view explicitly.
absl::string_view key(std::string_view id) { return {id.data(), id.size()}; }

// The ids of one batch lookup (a text search's hits) are kept on the stack
// up to this many: the search is a few microseconds, and each heap buffer a
// noticeable part of it.
constexpr std::size_t INLINE_HITS = 16;

RecordStoreError record_dimension_mismatch(uint64_t expected, uint64_t got) {
  return {fmt::format("Vector dimension mismatch: expected {}, got {}", expected, got)};
}

}  // namespace

RecordStore::RecordStore(uint32_t dimensions) : dimensions_(dimensions) {
  // Made now rather than at the first write, so that a graph created before
  // any record can already share the rows.
  if (dimensions > 0) rows_ = std::make_shared<FloatRows>(dimensions);
}

RecordStore::RecordStore(SnapshotTag, SnapshotSlots slots, RoaringBitmap deleted, uint32_t dimensions,
                         SnapshotRows rows)
    : deleted_(std::move(deleted)), dimensions_(dimensions) {
  check_invariant(slots.ids.size() < MAX_SLOTS, "RecordStore snapshot holds too many slots");
  const std::size_t count = slots.ids.size();
  const auto present = [&](std::size_t slot) { return slots.ids[slot].data() != nullptr; };
  const auto vector_at = [&](std::size_t slot) -> std::vector<float>* {
    if (slot >= slots.vectors.size() || !slots.vectors[slot].has_value()) return nullptr;
    return &*slots.vectors[slot];
  };
  uint32_t width = dimensions;
  if (rows.container != nullptr) {
    check_invariant(width == 0 || rows.container->width() == width,
                    "RecordStore snapshot rows are not as wide as the dimensions");
    width = rows.container->width();
  }
  for (std::size_t slot = 0; width == 0 && slot < count; ++slot) {
    if (!present(slot)) continue;
    const std::vector<float>* vector = vector_at(slot);
    width = vector != nullptr ? static_cast<uint32_t>(vector->size()) : 0;
  }
  slots_.resize(count);
  const auto row_in_place = [&](std::size_t slot) { return slot < rows.filled.size() && rows.filled[slot] != 0; };
  if (width > 0) {
    rows_ = rows.container != nullptr ? std::move(rows.container) : std::make_shared<FloatRows>(width);
    rows_->reserve(count);
  }
  // The slots are taken apart on the pool, each vector copied into its
  // slot's row and freed at once, so that the two copies never coexist
  // whole; rows the loader put in place are left there. A vector of another
  // length is kept as it is, moved afterwards.
  std::vector<std::uint8_t> odd(count, 0);
  std::vector<std::size_t> id_sizes(count, 0);
  for (std::size_t slot = 0; slot < count; ++slot) {
    if (present(slot)) id_sizes[slot] = slots.ids[slot].size();
  }
  const std::vector<char*> id_handles = ids_.add_many(id_sizes);
  std::atomic<std::uint64_t> written{0};
  TaskFence taken;
  taken.publish();
  // The caller may hold locks: the region runs isolated.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 4096),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        const TaskFenceScope scope(taken);
                        std::uint64_t filled = 0;
                        // The ids are read where the snapshot's id map keeps
                        // them, a large table walked out of its own order:
                        // the characters of an id a few slots on are asked
                        // for while this slot is copied.
                        constexpr std::size_t AHEAD = BUCKET_PREFETCH_AHEAD;
                        for (std::size_t slot = range.begin(); slot != range.end(); ++slot) {
                          if (slot + AHEAD < count && present(slot + AHEAD)) {
                            __builtin_prefetch(slots.ids[slot + AHEAD].data(), 0, 3);
                          }
                          if (!present(slot)) continue;
                          std::vector<float>* vector = vector_at(slot);
                          const std::size_t length = vector != nullptr ? vector->size() : 0;
                          if (row_in_place(slot)) {
                            ++filled;
                          } else if (rows_ != nullptr && length == width) {
                            std::copy(vector->begin(), vector->end(), rows_->reserved_row(slot));
                            slots.vectors[slot].reset();
                            ++filled;
                          } else if (rows_ != nullptr) {
                            odd[slot] = 1;
                          }
                          const std::string_view id = slots.ids[slot];
                          std::copy(id.begin(), id.end(), IdArena::characters(id_handles[slot]));
                          slots_[slot] = StoredRecord(id_handles[slot], slots.take_metadata(static_cast<uint32_t>(slot)));
                        }
                        written.fetch_add(filled);
                      });
  });
  taken.collect();
  for (std::size_t slot = 0; slot < count; ++slot) {
    if (odd[slot] == 0) continue;
    std::vector<float>* vector = vector_at(slot);
    odd_vectors_.try_emplace(static_cast<uint32_t>(slot), vector != nullptr ? std::move(*vector) : std::vector<float>());
  }
  if (rows_ != nullptr) rows_->publish(count, written.load());
  // The shards are filled on the pool, one task each, every task taking its
  // slots in ascending order: the outcome is that of one pass in slot order.
  // A slot tombstoned for a duplicate id is always below the slot being
  // looked at, so the tombstones are added after all the tasks.
  constexpr std::uint8_t NO_SHARD = 0xFF;
  static_assert(SHARD_COUNT < NO_SHARD);
  std::vector<std::uint8_t> shard_of(slots_.size(), NO_SHARD);
  std::array<std::vector<uint32_t>, SHARD_COUNT> replaced;
  TaskFence hashed;
  TaskFence filled;
  hashed.publish();
  // The caller may hold locks: the regions run isolated.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, slots_.size(), 4096),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        const TaskFenceScope scope(hashed);
                        for (std::size_t slot = range.begin(); slot != range.end(); ++slot) {
                          if (!slots_[slot].present() || deleted_.contains(static_cast<uint32_t>(slot))) continue;
                          shard_of[slot] = static_cast<std::uint8_t>(shard_index(slots_[slot].id()));
                        }
                      });
    hashed.collect();
    // Each shard's slots in ascending order, gathered in one pass: a task
    // per shard scanning every slot for its own made sixteen passes.
    std::array<std::vector<uint32_t>, SHARD_COUNT> shard_slots;
    std::array<std::size_t, SHARD_COUNT> shard_sizes{};
    for (const std::uint8_t s : shard_of) {
      if (s != NO_SHARD) ++shard_sizes[s];
    }
    for (std::size_t s = 0; s < SHARD_COUNT; ++s) shard_slots[s].reserve(shard_sizes[s]);
    for (uint32_t slot = 0; slot < shard_of.size(); ++slot) {
      if (shard_of[slot] != NO_SHARD) shard_slots[shard_of[slot]].push_back(slot);
    }
    filled.publish();
    tbb::parallel_for(std::size_t{0}, SHARD_COUNT, [&](std::size_t s) {
      const TaskFenceScope scope(filled);
      Shard& shard = id_to_slot_[s];
      const std::vector<uint32_t>& mine = shard_slots[s];
      // Sized once: a shard grown step by step rehashed its ids several times.
      shard.map.reserve(mine.size());
      // A large store's shards outgrow the caches: the bucket of each id is
      // fetched a few ids before its insert, and the id's characters, which
      // its hash needs and which lie all over the arena, a few ids before
      // that.
      constexpr std::size_t AHEAD = BUCKET_PREFETCH_AHEAD;
      for (std::size_t i = 0; i < mine.size(); ++i) {
        if (i + 2 * AHEAD < mine.size()) __builtin_prefetch(slots_[mine[i + 2 * AHEAD]].id_handle(), 0, 3);
        if (i + AHEAD < mine.size()) shard.map.prefetch(key(slots_[mine[i + AHEAD]].id()));
        // The same id live at two slots: keep the later, like a later write.
        if (const std::optional<uint32_t> earlier = map_id_locked(shard, slots_[mine[i]].id_handle(), mine[i])) {
          replaced[s].push_back(*earlier);
        }
      }
    });
  });
  filled.collect();
  for (const std::vector<uint32_t>& slots : replaced) {
    for (const uint32_t slot : slots) deleted_.add(slot);
  }
  uint32_t live = 0;
  for (const Shard& shard : id_to_slot_) live += static_cast<uint32_t>(shard.map.size());
  live_count_.store(live);
}

RecordStore RecordStore::from_snapshot(std::vector<std::optional<Record>> slots,
                                       RoaringBitmap deleted, uint32_t dimensions, SnapshotRows rows) {
  std::vector<std::string_view> ids(slots.size());
  std::vector<std::optional<std::vector<float>>> vectors(slots.size());
  for (std::size_t slot = 0; slot < slots.size(); ++slot) {
    if (!slots[slot].has_value()) continue;
    ids[slot] = slots[slot]->id;
    vectors[slot] = std::move(slots[slot]->vector);
  }
  const auto take_metadata = [&](uint32_t slot) { return std::move(slots[slot]->metadata); };
  return RecordStore(SnapshotTag{}, SnapshotSlots{ids, vectors, take_metadata}, std::move(deleted), dimensions,
                     std::move(rows));
}

RecordStore RecordStore::from_snapshot(SnapshotSlots slots, RoaringBitmap deleted, uint32_t dimensions,
                                       SnapshotRows rows) {
  return RecordStore(SnapshotTag{}, slots, std::move(deleted), dimensions, std::move(rows));
}

std::size_t RecordStore::shard_index(std::string_view id) {
  const uint64_t hash = XXH3_64bits(id.data(), id.size());
  return (hash >> 32) % SHARD_COUNT;
}

RecordStore::Shard& RecordStore::shard_for(std::string_view id) const { return id_to_slot_[shard_index(id)]; }

std::optional<uint32_t> RecordStore::map_id_locked(Shard& shard, const char* handle, uint32_t slot) {
  const auto [it, inserted] = shard.map.insert(IdEntry::of(handle, slot));
  if (inserted) return std::nullopt;
  return std::exchange(it->slot, slot);
}

namespace {

// Shared by every record without metadata or with an object without keys;
// never written through. Never destroyed either: a daemon thread may still
// be reading records while the exit handlers destroy statics.
const std::optional<Json>* no_metadata() {
  static const std::optional<Json>* const NONE = new std::optional<Json>();
  return NONE;
}
const std::optional<Json>* empty_object() {
  static const std::optional<Json>* const EMPTY = new std::optional<Json>(Json::object());
  return EMPTY;
}

}  // namespace

void RecordStore::StoredRecord::MetadataDelete::operator()(const std::optional<Json>* metadata) const {
  if (metadata != no_metadata() && metadata != empty_object()) delete metadata;
}

RecordStore::StoredRecord::StoredRecord(const char* id, std::optional<Json> metadata) : id_(id) {
  set_metadata(std::move(metadata));
}

bool RecordStore::StoredRecord::owns_metadata() const {
  return metadata_ != nullptr && metadata_.get() != no_metadata() && metadata_.get() != empty_object();
}

const std::optional<Json>& RecordStore::StoredRecord::metadata() const {
  return metadata_ != nullptr ? *metadata_ : *no_metadata();
}

void RecordStore::StoredRecord::set_metadata(std::optional<Json> metadata) {
  if (!metadata.has_value()) {
    metadata_.reset(no_metadata());
  } else if (metadata->is_object() && metadata->empty()) {
    metadata_.reset(empty_object());
  } else {
    metadata_.reset(new std::optional<Json>(std::move(metadata)));
  }
}

std::size_t RecordStore::StoredRecord::metadata_heap_bytes() const {
  if (!owns_metadata()) return 0;
  return heap_block_bytes(sizeof(std::optional<Json>)) + json_heap_bytes(**metadata_);
}

void RecordStore::set_dimensions(uint32_t dimensions) {
  uint32_t expected = 0;
  if (dimensions == 0 || !dimensions_.compare_exchange_strong(expected, dimensions)) return;
  std::unique_lock lock(slots_mutex_);
  ensure_rows_locked(dimensions, static_cast<uint32_t>(slots_.size()));
}

uint32_t RecordStore::slot_count() const {
  std::shared_lock lock(slots_mutex_);
  return static_cast<uint32_t>(slots_.size());
}

uint32_t RecordStore::deleted_count() const {
  std::shared_lock lock(deleted_mutex_);
  return static_cast<uint32_t>(deleted_.cardinality());
}

RecordResult<uint32_t> RecordStore::set(std::string_view id, std::vector<float>&& vector,
                                        std::optional<Json> metadata) {
  RecordResult<uint32_t> slot = set(id, std::span<const float>(vector), std::move(metadata));
  if (slot.has_value()) std::vector<float>().swap(vector);
  return slot;
}

void RecordStore::ensure_rows_locked(uint32_t width, uint32_t slots_before) {
  if (rows_ != nullptr) return;
  rows_ = std::make_shared<FloatRows>(width);
  // Every record before the first non-empty vector holds an empty one.
  for (uint32_t earlier = 0; earlier < slots_before; ++earlier) {
    if (slots_[earlier].present()) odd_vectors_.try_emplace(earlier);
  }
  rows_->append_unwritten(slots_before);
}

void RecordStore::append_vector_locked(uint32_t slot, std::span<const float> vector) {
  if (rows_ == nullptr) {
    if (vector.empty()) return;
    ensure_rows_locked(static_cast<uint32_t>(vector.size()), slot);
  }
  if (vector.size() == rows_->width()) {
    (void)rows_->append(vector);
    return;
  }
  odd_vectors_.try_emplace(slot, vector.begin(), vector.end());
  rows_->append_unwritten(1);
}

RecordResult<uint32_t> RecordStore::set(std::string_view id, std::span<const float> vector,
                                        std::optional<Json> metadata) {
  WriterScope writer(*this);
  const uint64_t length = vector.size();

  // Step 1: every check before anything changes.
  const uint32_t current = dimensions_.load();
  if (current != 0 && current != length) return make_error(record_dimension_mismatch(current, length));
  {
    std::shared_lock lock(slots_mutex_);
    if (slots_.size() >= slot_limit_) {
      return make_error(RecordStoreError{
          fmt::format("Slot limit reached: the store holds {} slots; compact it before writing more",
                      slots_.size())});
    }
  }
  if (current == 0) {
    if (length > 0xFFFFFFFFull) return make_error(record_dimension_mismatch(0, length));
    uint32_t expected = 0;
    if (!dimensions_.compare_exchange_strong(expected, static_cast<uint32_t>(length)) &&
        expected != length) {
      return make_error(record_dimension_mismatch(expected, length));
    }
  }

  // Step 2: tombstone the id's current slot. The map entry stays; step 4
  // overwrites it. The shard guard is released before `deleted` is taken so
  // that no lock is ever taken in the opposite order of `delete_id`.
  Shard& shard = shard_for(id);
  std::optional<uint32_t> old_slot;
  {
    std::shared_lock shard_lock(shard.mutex);
    const auto it = shard.map.find(key(id));
    if (it != shard.map.end()) old_slot = it->slot;
  }
  if (old_slot.has_value()) {
    std::unique_lock deleted_lock(deleted_mutex_);
    if (deleted_.add(*old_slot)) {
      {
        std::unique_lock dirty_lock(dirty_mutex_);
        dirty_slots_.add(*old_slot);
      }
      live_count_.fetch_sub(1);
    }
  }

  // Steps 3 and 4: append, then publish the id while `slots` is still held,
  // so that a reader finding the new slot in the map finds it in `slots`.
  std::unique_lock slots_lock(slots_mutex_);
  const auto slot = static_cast<uint32_t>(slots_.size());
  slots_.emplace_back(ids_.add(id), std::move(metadata));
  try {
    append_vector_locked(slot, vector);
  } catch (...) {
    slots_.pop_back();
    throw;
  }
  {
    std::unique_lock shard_lock(shard.mutex);
    (void)map_id_locked(shard, slots_.back().id_handle(), slot);
  }
  live_count_.fetch_add(1);
  {
    std::unique_lock dirty_lock(dirty_mutex_);
    dirty_slots_.add(slot);
  }
  return slot;
}

std::optional<uint32_t> RecordStore::append_batch(std::span<const NewRecord> records) {
  WriterScope writer(*this);
  const uint32_t width = dimensions_.load();
  if (records.empty() || width == 0) return std::nullopt;
  for (const NewRecord& record : records) {
    if (record.vector.size() != width) return std::nullopt;
  }
  const std::size_t count = records.size();
  constexpr std::size_t GRAIN = 1024;

  // The shard of each id, hashed before any lock is taken.
  std::vector<std::uint8_t> shard_of(count);
  TaskFence hashed;
  hashed.publish();
  // The caller may hold locks: the regions run isolated.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, GRAIN),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        const TaskFenceScope scope(hashed);
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          shard_of[i] = static_cast<std::uint8_t>(shard_index(records[i].id));
                        }
                      });
  });
  hashed.collect();

  std::array<std::vector<uint32_t>, SHARD_COUNT> replaced;
  uint32_t first = 0;
  {
    std::unique_lock slots_lock(slots_mutex_);
    if (slots_.size() + count > slot_limit_) return std::nullopt;
    first = static_cast<uint32_t>(slots_.size());
    if (rows_ == nullptr) ensure_rows_locked(width, first);
    if (rows_->width() != width || rows_->size() != first) return std::nullopt;
    rows_->reserve(count);
    // Grown as appends one at a time grow it, so that the memory figure and
    // later writes meet the same capacity.
    if (slots_.capacity() < first + count) {
      std::size_t capacity = std::max<std::size_t>(slots_.capacity(), 1);
      while (capacity < first + count) capacity *= 2;
      slots_.reserve(capacity);
    }
    slots_.resize(first + count);
    std::vector<std::size_t> id_sizes(count);
    for (std::size_t i = 0; i < count; ++i) id_sizes[i] = records[i].id.size();
    const std::vector<char*> id_handles = ids_.add_many(id_sizes);
    TaskFence filled;
    filled.publish();
    try {
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, GRAIN),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                            const TaskFenceScope scope(filled);
                            for (std::size_t i = range.begin(); i != range.end(); ++i) {
                              const NewRecord& record = records[i];
                              std::copy(record.vector.begin(), record.vector.end(),
                                        rows_->reserved_row(first + i));
                              std::copy(record.id.begin(), record.id.end(), IdArena::characters(id_handles[i]));
                              slots_[first + i] = StoredRecord(id_handles[i], std::optional<Json>(*record.metadata));
                            }
                          });
      });
    } catch (...) {
      slots_.resize(first);
      throw;
    }
    filled.collect();
    rows_->publish(count, count);
    // Each shard takes its ids in slot order, so an id named twice ends at
    // its later slot, as one `set` after another leaves it.
    TaskFence mapped;
    mapped.publish();
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(std::size_t{0}, SHARD_COUNT, [&](std::size_t s) {
        const TaskFenceScope scope(mapped);
        Shard& shard = id_to_slot_[s];
        std::unique_lock shard_lock(shard.mutex);
        shard.map.reserve(shard.map.size() +
                          static_cast<std::size_t>(std::count(shard_of.begin(), shard_of.end(), s)));
        for (std::size_t i = 0; i < count; ++i) {
          if (shard_of[i] != s) continue;
          const auto slot = static_cast<uint32_t>(first + i);
          if (const std::optional<uint32_t> earlier = map_id_locked(shard, slots_[slot].id_handle(), slot)) {
            replaced[s].push_back(*earlier);
          }
        }
      });
    });
    mapped.collect();
  }
  // The callers' buffers go only now that no error can undo the write.
  TaskFence freed;
  freed.publish();
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, GRAIN),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        const TaskFenceScope scope(freed);
                        for (std::size_t i = range.begin(); i != range.end(); ++i) {
                          if (records[i].owned != nullptr) std::vector<float>().swap(*records[i].owned);
                        }
                      });
  });
  freed.collect();

  uint32_t tombstoned = 0;
  {
    std::unique_lock deleted_lock(deleted_mutex_);
    std::unique_lock dirty_lock(dirty_mutex_);
    for (const std::vector<uint32_t>& slots : replaced) {
      for (const uint32_t old : slots) {
        if (!deleted_.add(old)) continue;
        dirty_slots_.add(old);
        ++tombstoned;
      }
    }
  }
  live_count_.fetch_add(static_cast<uint32_t>(count) - tombstoned);
  {
    std::unique_lock dirty_lock(dirty_mutex_);
    dirty_slots_.add_range_closed(first, static_cast<uint32_t>(first + count - 1));
  }
  return first;
}

std::optional<uint32_t> RecordStore::delete_id(std::string_view id) {
  WriterScope writer(*this);
  Shard& shard = shard_for(id);
  uint32_t slot;
  {
    std::shared_lock shard_lock(shard.mutex);
    const auto it = shard.map.find(key(id));
    if (it == shard.map.end()) return std::nullopt;
    slot = it->slot;
  }
  std::unique_lock deleted_lock(deleted_mutex_);
  if (deleted_.contains(slot)) return std::nullopt;
  deleted_.add(slot);
  {
    std::unique_lock dirty_lock(dirty_mutex_);
    dirty_slots_.add(slot);
  }
  live_count_.fetch_sub(1);
  {
    std::unique_lock shard_lock(shard.mutex);
    const auto it = shard.map.find(key(id));
    if (it != shard.map.end() && it->slot == slot) shard.map.erase(it);
  }
  return slot;
}

RecordResult<void> RecordStore::update_metadata(uint32_t slot, Json metadata) {
  WriterScope writer(*this);
  std::unique_lock slots_lock(slots_mutex_);
  if (slot >= slots_.size() || !slots_[slot].present()) {
    return make_error(RecordStoreError{fmt::format("Slot {} not found", slot)});
  }
  {
    std::unique_lock dirty_lock(dirty_mutex_);
    dirty_slots_.add(slot);
  }
  slots_[slot].set_metadata(std::move(metadata));
  return {};
}

std::optional<uint32_t> RecordStore::get_slot(std::string_view id) const {
  const Shard& shard = shard_for(id);
  std::shared_lock lock(shard.mutex);
  const auto it = shard.map.find(key(id));
  if (it == shard.map.end()) return std::nullopt;
  return it->slot;
}

void RecordStore::find_slots(std::span<const std::string_view> ids, std::span<uint32_t> slots, uint32_t none) const {
  absl::InlinedVector<std::uint8_t, INLINE_HITS> shard_of(ids.size());
  std::array<bool, SHARD_COUNT> used{};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    shard_of[i] = static_cast<std::uint8_t>(shard_index(ids[i]));
    used[shard_of[i]] = true;
  }
  // Every shard the ids need is held at once, so that each id's probe is
  // requested before any is read and their misses overlap. No deadlock: the
  // shards are taken in ascending order with no other lock of this store
  // held, and a writer holds one shard at a time and takes no lock under it.
  std::array<std::shared_lock<std::shared_mutex>, SHARD_COUNT> locks;
  for (std::size_t s = 0; s < SHARD_COUNT; ++s) {
    if (used[s]) locks[s] = std::shared_lock(id_to_slot_[s].mutex);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) id_to_slot_[shard_of[i]].map.prefetch(key(ids[i]));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const IdMap& map = id_to_slot_[shard_of[i]].map;
    const auto it = map.find(key(ids[i]));
    slots[i] = it == map.end() ? none : it->slot;
  }
}

std::optional<Record> RecordStore::get(std::string_view id) const {
  const std::optional<uint32_t> slot = get_slot(id);
  if (!slot.has_value()) return std::nullopt;
  return get_by_slot(*slot);
}

std::optional<Record> RecordStore::get_by_slot(uint32_t slot) const {
  {
    std::shared_lock lock(deleted_mutex_);
    if (deleted_.contains(slot)) return std::nullopt;
  }
  std::shared_lock lock(slots_mutex_);
  if (slot >= slots_.size() || !slots_[slot].present()) return std::nullopt;
  return record_locked(slot);
}

Record RecordStore::record_locked(uint32_t slot) const {
  const StoredRecord& stored = slots_[slot];
  const std::span<const float> vector = vector_of_locked(slot);
  return Record{std::string(stored.id()), std::vector<float>(vector.begin(), vector.end()), stored.metadata()};
}

std::optional<std::pair<std::string, std::optional<Json>>> RecordStore::get_result_fields_by_slot(
    uint32_t slot) const {
  {
    std::shared_lock lock(deleted_mutex_);
    if (deleted_.contains(slot)) return std::nullopt;
  }
  std::shared_lock lock(slots_mutex_);
  if (slot >= slots_.size() || !slots_[slot].present()) return std::nullopt;
  return std::make_pair(std::string(slots_[slot].id()), slots_[slot].metadata());
}

std::vector<std::optional<std::pair<std::string, std::optional<Json>>>>
RecordStore::get_result_fields_by_slots(std::span<const uint32_t> slots, EmptyMetadata empty) const {
  std::vector<std::optional<std::pair<std::string, std::optional<Json>>>> fields(slots.size());
  std::vector<bool> live(slots.size(), false);
  {
    std::shared_lock lock(deleted_mutex_);
    for (std::size_t i = 0; i < slots.size(); ++i) live[i] = !deleted_.contains(slots[i]);
  }
  std::shared_lock lock(slots_mutex_);
  // A search's hits lie apart in memory, and a copy reads a record and then
  // what it points to (the id's characters, the metadata's object): every
  // record is requested first, then those parts, so that the misses of all
  // the hits overlap instead of coming one after another.
  const auto present = [&](std::size_t i) {
    return live[i] && slots[i] < slots_.size();
  };
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!present(i)) continue;
    const char* cell = reinterpret_cast<const char*>(&slots_[slots[i]]);
    __builtin_prefetch(cell);
    __builtin_prefetch(cell + sizeof(slots_[0]) - 1);
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!present(i) || !slots_[slots[i]].present()) continue;
    const StoredRecord& record = slots_[slots[i]];
    __builtin_prefetch(record.id_handle());
    const std::optional<Json>& metadata = record.metadata();
    if (metadata.has_value() && metadata->is_object()) {
      __builtin_prefetch(metadata->get_ptr<const Json::object_t*>());
    }
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const uint32_t slot = slots[i];
    if (!present(i) || !slots_[slot].present()) continue;
    const StoredRecord& record = slots_[slot];
    const std::optional<Json>& metadata = record.metadata();
    // Copying even an empty object allocates its map.
    if (empty == EmptyMetadata::Omit && metadata.has_value() && metadata->is_object() &&
        metadata->empty()) {
      fields[i].emplace(std::string(record.id()), std::nullopt);
      continue;
    }
    fields[i].emplace(std::string(record.id()), metadata);
  }
  return fields;
}

void RecordStore::visit_metadata_by_ids(
    std::span<const std::string_view> ids,
    absl::FunctionRef<void(std::size_t, const std::optional<Json>*)> visit) const {
  constexpr uint32_t NONE = UINT32_MAX;
  absl::InlinedVector<uint32_t, INLINE_HITS> slots(ids.size(), NONE);
  find_slots(ids, std::span<uint32_t>(slots.data(), slots.size()), NONE);
  {
    std::shared_lock lock(deleted_mutex_);
    for (uint32_t& slot : slots) {
      if (slot != NONE && deleted_.contains(slot)) slot = NONE;
    }
  }
  std::shared_lock lock(slots_mutex_);
  const auto present = [&](uint32_t slot) { return slot < slots_.size() && slots_[slot].present(); };
  // A record's metadata is a chain of heap blocks: the value, its object,
  // the object's first entry, that entry's string and its characters. Each
  // level is requested for every hit before the next level is read, so that
  // the hits' misses overlap instead of following one another.
  for (const uint32_t slot : slots) {
    if (slot < slots_.size()) __builtin_prefetch(&slots_[slot]);
  }
  absl::InlinedVector<const std::optional<Json>*, INLINE_HITS> found(slots.size(), nullptr);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!present(slots[i])) continue;
    found[i] = &slots_[slots[i]].metadata();
    __builtin_prefetch(found[i]);
  }
  const auto object_of = [](const std::optional<Json>* metadata) -> const Json::object_t* {
    if (metadata == nullptr || !metadata->has_value() || !(*metadata)->is_object()) return nullptr;
    return (*metadata)->get_ptr<const Json::object_t*>();
  };
  for (const std::optional<Json>* metadata : found) {
    if (const Json::object_t* object = object_of(metadata)) __builtin_prefetch(object);
  }
  for (const std::optional<Json>* metadata : found) {
    const Json::object_t* object = object_of(metadata);
    if (object != nullptr && !object->empty()) __builtin_prefetch(&*object->begin());
  }
  const auto first_string = [&](const std::optional<Json>* metadata) -> const std::string* {
    const Json::object_t* object = object_of(metadata);
    if (object == nullptr || object->empty() || !object->begin()->second.is_string()) return nullptr;
    return object->begin()->second.get_ptr<const std::string*>();
  };
  for (const std::optional<Json>* metadata : found) {
    if (const std::string* text = first_string(metadata)) __builtin_prefetch(text);
  }
  for (const std::optional<Json>* metadata : found) {
    if (const std::string* text = first_string(metadata)) __builtin_prefetch(text->data());
  }
  for (std::size_t i = 0; i < slots.size(); ++i) visit(i, found[i]);
}

std::optional<std::string> RecordStore::get_id(uint32_t slot) const {
  std::shared_lock lock(slots_mutex_);
  if (slot >= slots_.size() || !slots_[slot].present()) return std::nullopt;
  return std::string(slots_[slot].id());
}

std::optional<std::vector<float>> RecordStore::get_vector(uint32_t slot) const {
  std::shared_lock lock(slots_mutex_);
  if (slot >= slots_.size() || !slots_[slot].present()) return std::nullopt;
  const std::span<const float> vector = vector_of_locked(slot);
  return std::vector<float>(vector.begin(), vector.end());
}

bool RecordStore::read_vector_by_slot(uint32_t slot, std::vector<float>& out) const {
  std::shared_lock lock(slots_mutex_);
  if (slot >= slots_.size() || !slots_[slot].present()) return false;
  if (rows_ != nullptr && !odd_vectors_.contains(slot)) {
    out.resize(rows_->width());
    rows_->read_row(slot, out.data());
    return true;
  }
  const std::span<const float> vector = vector_of_locked(slot);
  out.assign(vector.begin(), vector.end());
  return true;
}

std::span<const float> RecordStore::stored_vector(uint32_t slot) const {
  std::shared_lock lock(slots_mutex_);
  if (slot >= slots_.size() || !slots_[slot].present()) return {};
  return vector_of_locked(slot);
}

std::shared_ptr<const FloatRows> RecordStore::rows() const {
  std::shared_lock lock(slots_mutex_);
  return rows_;
}

const float* RecordStore::row_of(uint32_t slot) const {
  std::shared_lock lock(slots_mutex_);
  if (rows_ == nullptr || slot >= slots_.size() || !slots_[slot].present() || odd_vectors_.contains(slot)) {
    return nullptr;
  }
  return rows_->row(slot);
}

std::uint64_t RecordStore::live_vector_floats() const {
  const RoaringBitmap deleted = deleted_bitmap();
  std::shared_lock lock(slots_mutex_);
  std::uint64_t floats = 0;
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    if (slots_[slot].present() && !deleted.contains(slot)) floats += vector_of_locked(slot).size();
  }
  return floats;
}

std::size_t RecordStore::memory_usage() const {
  std::size_t bytes = 0;
  {
    std::shared_lock lock(slots_mutex_);
    bytes += heap_block_bytes(slots_.capacity() * sizeof(StoredRecord));
    for (const StoredRecord& record : slots_) bytes += record.metadata_heap_bytes();
    bytes += ids_.memory_usage();
    if (rows_ != nullptr) bytes += heap_block_bytes(sizeof(FloatRows)) + rows_->memory_usage();
    bytes += heap_block_bytes(odd_vectors_.capacity() * (sizeof(std::pair<const uint32_t, std::vector<float>>) + 1));
    for (const auto& [slot, vector] : odd_vectors_) bytes += heap_block_bytes(vector.capacity() * sizeof(float));
  }
  for (const Shard& shard : id_to_slot_) {
    std::shared_lock lock(shard.mutex);
    // One control byte per bucket beside the bucket itself; the ids'
    // characters are the arena's.
    bytes += heap_block_bytes(shard.map.capacity() * (sizeof(IdEntry) + 1));
  }
  return bytes;
}

bool RecordStore::is_live(uint32_t slot) const {
  {
    std::shared_lock lock(deleted_mutex_);
    if (deleted_.contains(slot)) return false;
  }
  std::shared_lock lock(slots_mutex_);
  return slot < slots_.size();
}

std::vector<std::pair<uint32_t, Record>> RecordStore::iter_live() const {
  // Rows never change once written and the container outlives a compaction
  // while held here, so the vectors are copied after the lock, for the live
  // records only.
  std::vector<std::optional<std::pair<std::string, std::optional<Json>>>> slots;
  std::shared_ptr<const FloatRows> rows;
  absl::flat_hash_map<uint32_t, std::vector<float>> odd;
  {
    std::shared_lock lock(slots_mutex_);
    slots.resize(slots_.size());
    for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
      if (slots_[slot].present()) slots[slot].emplace(std::string(slots_[slot].id()), slots_[slot].metadata());
    }
    rows = rows_;
    odd = odd_vectors_;
  }
  const RoaringBitmap deleted = deleted_bitmap();
  std::vector<std::pair<uint32_t, Record>> live;
  for (uint32_t slot = 0; slot < slots.size(); ++slot) {
    if (!slots[slot].has_value() || deleted.contains(slot)) continue;
    Record record{std::move(slots[slot]->first), {}, std::move(slots[slot]->second)};
    if (const auto it = odd.find(slot); it != odd.end()) {
      record.vector = std::move(it->second);
    } else if (rows != nullptr) {
      const std::span<const float> vector = rows->row_span(slot);
      record.vector.assign(vector.begin(), vector.end());
    }
    live.emplace_back(slot, std::move(record));
  }
  return live;
}

std::vector<std::pair<uint32_t, Json>> RecordStore::iter_metadata() const {
  std::shared_lock lock(slots_mutex_);
  std::vector<std::pair<uint32_t, Json>> out;
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    if (slots_[slot].present() && slots_[slot].metadata().has_value()) {
      out.emplace_back(slot, *slots_[slot].metadata());
    }
  }
  return out;
}

RoaringBitmap RecordStore::deleted_bitmap() const {
  std::shared_lock lock(deleted_mutex_);
  return deleted_;
}

absl::flat_hash_map<std::string, uint32_t> RecordStore::id_to_slot_ref() const {
  absl::flat_hash_map<std::string, uint32_t> copy;
  // Sized once up front: growing a map of a million ids rehashes it several
  // times, which checkpoints would pay on every call.
  copy.reserve(live_count_.load());
  for (const Shard& shard : id_to_slot_) {
    std::shared_lock lock(shard.mutex);
    for (const IdEntry& entry : shard.map) copy.insert_or_assign(std::string(entry.id()), entry.slot);
  }
  return copy;
}

bool RecordStore::has_dirty_slots() const {
  std::shared_lock lock(dirty_mutex_);
  return !dirty_slots_.is_empty();
}

RoaringBitmap RecordStore::take_dirty_slots() {
  std::unique_lock lock(dirty_mutex_);
  return std::exchange(dirty_slots_, RoaringBitmap());
}

void RecordStore::restore_dirty_slots(const RoaringBitmap& slots) {
  std::unique_lock lock(dirty_mutex_);
  dirty_slots_ |= slots;
}

std::uint64_t RecordStore::serve_rows_from_file(int fd, std::uint64_t committed_bytes) {
  WriterScope writer(*this);
  std::shared_ptr<FloatRows> rows;
  {
    std::shared_lock lock(slots_mutex_);
    rows = rows_;
  }
  if (rows == nullptr || rows->width() != dimensions()) return 0;
  return rows->serve_from_file(fd, committed_bytes / (std::uint64_t{rows->width()} * sizeof(float)));
}

std::shared_ptr<FloatRows> RecordStore::compacted_rows() const {
  std::shared_lock slots_lock(slots_mutex_);
  std::shared_lock deleted_lock(deleted_mutex_);
  if (rows_ == nullptr) return nullptr;
  auto dense_rows = std::make_shared<FloatRows>(rows_->width());
  for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
    if (!slots_[slot].present() || deleted_.contains(slot)) continue;
    if (odd_vectors_.contains(slot)) {
      dense_rows->append_unwritten(1);
    } else {
      (void)dense_rows->append(vector_of_locked(slot));
    }
  }
  return dense_rows;
}

absl::flat_hash_map<uint32_t, uint32_t> RecordStore::compact(std::shared_ptr<FloatRows> prepared) {
  // A new container: graphs built on the old one keep reading it.
  std::shared_ptr<FloatRows> dense_rows = prepared != nullptr ? std::move(prepared) : compacted_rows();
  WriterScope writer(*this);
  std::vector<StoredRecord> dense;
  IdArena dense_ids;
  absl::flat_hash_map<uint32_t, std::vector<float>> dense_odd;
  absl::flat_hash_map<uint32_t, uint32_t> renumbering;
  {
    std::shared_lock slots_lock(slots_mutex_);
    std::shared_lock deleted_lock(deleted_mutex_);
    for (uint32_t slot = 0; slot < slots_.size(); ++slot) {
      if (!slots_[slot].present() || deleted_.contains(slot)) continue;
      const auto new_slot = static_cast<uint32_t>(dense.size());
      renumbering.emplace(slot, new_slot);
      dense.emplace_back(dense_ids.add(slots_[slot].id()), slots_[slot].metadata());
      if (const auto odd = odd_vectors_.find(slot); odd != odd_vectors_.end()) {
        dense_odd.try_emplace(new_slot, odd->second);
      }
    }
  }
  check_invariant(dense_rows == nullptr || dense_rows->size() == dense.size(),
                  "stops with compacted rows that do not match the live records");
  const auto count = static_cast<uint32_t>(dense.size());
  {
    // The map is refilled while `slots` is held for writing, as in `set`, so
    // that no reader pairs a new slot number with the old list.
    std::unique_lock slots_lock(slots_mutex_);
    clear_id_map();
    for (uint32_t slot = 0; slot < count; ++slot) {
      Shard& shard = shard_for(dense[slot].id());
      std::unique_lock lock(shard.mutex);
      (void)map_id_locked(shard, dense[slot].id_handle(), slot);
    }
    slots_ = std::move(dense);
    // No map entry points at the old ids any more: they were all replaced.
    ids_ = std::move(dense_ids);
    // Held here and nowhere else, the old container dies with this scope.
    // Otherwise its readers must not depend on a file that the checkpoints
    // after a renumbering may cut or patch in place. Without memory for
    // the copy, some chunks stay in the file (not worth failing the
    // compaction over).
    if (rows_ != nullptr && rows_.use_count() > 1 && rows_->serves_from_file()) {
      (void)rows_->serve_from_memory();
    }
    rows_ = std::move(dense_rows);
    odd_vectors_ = std::move(dense_odd);
  }
  {
    std::unique_lock lock(deleted_mutex_);
    deleted_.clear();
  }
  live_count_.store(count);
  if (count > 0) {
    std::unique_lock lock(dirty_mutex_);
    dirty_slots_.add_range_closed(0, count - 1);
  }
  return renumbering;
}

void RecordStore::clear_id_map() {
  for (Shard& shard : id_to_slot_) {
    std::unique_lock lock(shard.mutex);
    shard.map.clear();
  }
}

}  // namespace quorvex::store
