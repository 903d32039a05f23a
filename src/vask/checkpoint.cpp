// The three checkpoints, the vectors-file updates they run, and the readers
// that recovery uses to get back what they wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <xxhash.h>

#include "src/common/bucket_prefetch.h"
#include "src/common/task_fence.h"

#include "src/vask/metadata_texts.h"
#include "src/vask/vask_file.h"

namespace quorvex::vask {
namespace {

StorageResult<void> to_storage(IoResult<void> result) {
  if (!result) return make_error(StorageError::from_io(result.error()));
  return {};
}

// c × d × 4 in bytes; none when it overflows.
std::optional<std::uint64_t> vectors_bytes(std::uint64_t slots, std::uint64_t dims) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(slots, dims, &out) || __builtin_mul_overflow(out, std::uint64_t{4}, &out)) {
    return std::nullopt;
  }
  return out;
}

IoError too_large() { return IoError(IoErrorKind::InvalidInput, "vectors file length exceeds the signed 64-bit range"); }

// Writes row `slot` into `row`: the slot's vector when it holds one of exactly
// `row.size()` values, zeros otherwise.
void fill_row(const RecordSource& records, std::uint32_t slot, std::span<float> row) {
  if (!records.copy_vector(slot, row)) std::fill(row.begin(), row.end(), 0.0f);
}

// XXH3-64 of each 1 MiB chunk, then XXH3-64 of those digests (u64 little
// endian). The chunks are hashed in parallel: open verifies the whole
// committed prefix, and one pass on one core over a large file was the
// larger part of what the check added to an open.
constexpr std::size_t HASH_CHUNK = std::size_t{1} << 20;

std::uint64_t vectors_hash(std::span<const std::uint8_t> bytes) {
  const std::size_t chunks = (bytes.size() + HASH_CHUNK - 1) / HASH_CHUNK;
  std::vector<std::uint64_t> digests(chunks);
  const auto hash_range = [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      const std::size_t at = i * HASH_CHUNK;
      digests[i] = XXH3_64bits(bytes.data() + at, std::min(HASH_CHUNK, bytes.size() - at));
    }
  };
  // Callers may hold the storage lock: the region runs isolated.
  tbb::this_task_arena::isolate([&] { tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks), hash_range); });
  static_assert(std::endian::native == std::endian::little);
  return XXH3_64bits(digests.data(), digests.size() * sizeof(std::uint64_t));
}

// Copies the rows of `slots` (ascending, each below the mapping's row count)
// out of `bytes`, each through `place(slot, row)`, and hashes the first
// `hashed` bytes as `vectors_hash` does, in one pass: each 1 MiB chunk is
// hashed and then the rows starting in it are copied while it is still in
// cache, so the pages of the file are faulted in and read from memory once.
// `place` runs on the pool, for distinct slots at once. Returns the hash.
template <class Place>
std::uint64_t copy_rows_and_hash(std::span<const std::uint8_t> bytes, std::size_t hashed,
                                 std::span<const std::uint32_t> slots, std::uint32_t d, const Place& place) {
  static_assert(std::endian::native == std::endian::little);
  const std::size_t row_bytes = std::size_t{d} * 4;
  const std::size_t copied = slots.empty() ? 0 : (std::size_t{slots.back()} + 1) * row_bytes;
  const std::size_t span = std::max(hashed, copied);
  const std::size_t chunks = (span + HASH_CHUNK - 1) / HASH_CHUNK;
  std::vector<std::uint64_t> digests((hashed + HASH_CHUNK - 1) / HASH_CHUNK);
  TaskFence fence;
  fence.publish();
  const auto run = [&](const tbb::blocked_range<std::size_t>& range) {
    const TaskFenceScope scope(fence);
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      const std::size_t begin = i * HASH_CHUNK;
      const std::size_t end = std::min(begin + HASH_CHUNK, span);
      if (begin < hashed) digests[i] = XXH3_64bits(bytes.data() + begin, std::min(end, hashed) - begin);
      // The rows whose first byte lies in this chunk.
      const auto first = (begin + row_bytes - 1) / row_bytes;
      const auto last = (end + row_bytes - 1) / row_bytes;
      auto it = std::lower_bound(slots.begin(), slots.end(), first);
      for (; it != slots.end() && *it < last; ++it) {
        // Rows start at multiples of 4 bytes of a page-aligned mapping.
        place(*it, reinterpret_cast<const float*>(bytes.data() + std::size_t{*it} * row_bytes));
      }
    }
  };
  // Callers may hold the storage lock: the region runs isolated.
  tbb::this_task_arena::isolate([&] { tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks), run); });
  fence.collect();
  return XXH3_64bits(digests.data(), digests.size() * sizeof(std::uint64_t));
}

void store_row(std::uint8_t* dst, std::span<const float> row) {
  // Rows are little-endian f32, which is the host layout on every target.
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(dst, row.data(), row.size_bytes());
}

}  // namespace

IoResult<VectorsCheck> VaskFile::patch_dirty_rows(const RecordSource& records, const RoaringBitmap& dirty) {
  const std::uint32_t d = header_.dimensions;
  const std::uint32_t c = records.slot_count();
  if (!vec_file_.is_open()) return make_error(IoError(IoErrorKind::NotFound, ".vecs file not open"));
  const auto need = vectors_bytes(c, d);
  if (!need || *need > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return make_error(too_large());
  // The blocks of every row are reserved before any store through the
  // mapping: a store into a hole the file system cannot fill would kill
  // the process with SIGBUS instead of failing with ENOSPC. Rows written
  // by files of older versions may be holes too, so the whole range is
  // reserved, not only the growth.
  TRY(vec_file_.allocate(*need));
  ASSIGN_OR_RETURN(const std::uint64_t size, vec_file_.size());
  if (!vec_mmap_.is_mapped() || vec_mmap_.size() < *need) {
    // Growing only appends rows no committed manifest refers to.
    vec_mmap_.unmap();
    ASSIGN_OR_RETURN(vec_mmap_, Mapping::map(vec_file_, size));
  }
  // Only rows of live slots are written. A tombstoned slot's row may still
  // be read by the committed manifest (the tombstone is not committed yet),
  // so it is left as it is; readers skip rows of slots that are not live.
  const RoaringBitmap deleted = records.deleted_bitmap();
  const std::size_t row_bytes = std::size_t{d} * 4;
  std::vector<float> row(d);
  std::vector<std::uint32_t> written;
  dirty.for_each([&](std::uint32_t slot) {
    if (slot >= c || deleted.contains(slot)) return;
    const std::uint64_t start = std::uint64_t{slot} * row_bytes;
    if (start + row_bytes > vec_mmap_.size()) return;
    fill_row(records, slot, row);
    store_row(vec_mmap_.data() + start, row);
    written.push_back(slot);
  });
  if (4 * dirty.cardinality() > c) {
    TRY(vec_mmap_.sync_all());
  } else {
    // Row by row, the writes are only scheduled: a synchronous flush per row
    // is one disk round trip each (10k rows took 15 times as long as a full
    // checkpoint). The fsync below waits for all of them at once.
    for (const std::uint32_t slot : written) {
      TRY(vec_mmap_.sync_range(std::size_t{slot} * row_bytes, row_bytes, /*wait=*/false));
    }
  }
  TRY(vec_file_.sync());
  const VectorsCheck check{*need, vectors_hash(vec_mmap_.bytes().first(static_cast<std::size_t>(*need)))};
  // The records keep their own copy of every row: the file's pages need not
  // stay resident once written and hashed.
  vec_mmap_.release_resident();
  return check;
}

IoResult<void> VaskFile::empty_vectors_file() {
  vec_mmap_.unmap();
  if (vec_file_.is_open()) {
    TRY(vec_file_.truncate(0));
    TRY(vec_file_.sync());
  }
  return {};
}

IoResult<void> VaskFile::write_records_snapshot(const std::filesystem::path& records_path,
                                                const RecordSource& records, const RoaringBitmap& dirty,
                                                std::uint64_t epoch) {
  ASSIGN_OR_RETURN(PreparedRecords prepared, prepare_records_snapshot(records, dirty, epoch));
  prepared.generation = checkpoint_generation_ + 1;
  if (vec_mmap_.is_mapped()) prepared.vectors_check = vec_check_;
  TRY(write_records_file(records_path, prepared));
  checkpoint_generation_ = prepared.generation;
  return {};
}

StorageResult<void> VaskFile::checkpoint_full(const RecordSource& records, const CheckpointOptions& options) {
  const std::uint32_t d = header_.dimensions;
  const std::uint32_t c = records.slot_count();
  if (d == 0 || c == 0) {
    RewriteOutcome outcome;
    return to_storage(rewrite(records, options, std::nullopt, std::nullopt, outcome));
  }
  // The new vectors file is complete and synced under a name of its own
  // before the manifest that refers to it commits; the committed vectors file
  // is never touched.
  const auto need = vectors_bytes(c, d);
  if (!need) return make_error(StorageError::from_io(too_large()));
  const std::uint64_t seq = vec_install_seq_ + 1;
  const std::filesystem::path pending = vec_install_path(seq);
  auto opened = File::open(pending, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!opened) return make_error(StorageError::from_io(opened.error()));
  File file = std::move(*opened);
  Mapping map;
  VectorsCheck check{*need, 0};
  const auto fill = [&]() -> IoResult<void> {
    // Reserved before the first store through the mapping: a full disk
    // fails here with ENOSPC rather than with SIGBUS at a store.
    TRY(file.allocate(*need));
    ASSIGN_OR_RETURN(const std::uint64_t size, file.size());
    ASSIGN_OR_RETURN(map, Mapping::map(file, size));
    const RoaringBitmap deleted = records.deleted_bitmap();
    std::vector<float> row(d);
    const std::size_t row_bytes = std::size_t{d} * 4;
    for (std::uint32_t slot = 0; slot < c; ++slot) {
      if (deleted.contains(slot)) {
        std::fill(row.begin(), row.end(), 0.0f);
      } else {
        fill_row(records, slot, row);
      }
      store_row(map.data() + std::size_t{slot} * row_bytes, row);
    }
    check.hash = vectors_hash(map.bytes().first(static_cast<std::size_t>(*need)));
    TRY(map.sync_all());
    return file.sync();
  };
  if (auto filled = fill(); !filled) {
    map.unmap();
    file.close();
    ::unlink(pending.c_str());
    return make_error(StorageError::from_io(filled.error()));
  }
  RewriteOutcome outcome;
  auto rewritten = rewrite(records, options, seq, check, outcome);
  if (!outcome.committed) {
    map.unmap();
    file.close();
    ::unlink(pending.c_str());
    return to_storage(std::move(rewritten));
  }
  // Committed: the new file is the vectors file from here on, whatever its
  // name; a failed rename is finished by the next open.
  vec_mmap_ = std::move(map);
  vec_mmap_.release_resident();
  vec_file_ = std::move(file);
  if (auto renamed = rename_file(pending, vec_path_); !renamed) {
    return make_error(StorageError::from_io(renamed.error()));
  }
  sync_directory_of(vec_path_);
  vec_file_.note_renamed(vec_path_);
  vec_mmap_.note_renamed(vec_path_);
  return to_storage(std::move(rewritten));
}

StorageResult<void> VaskFile::checkpoint_incremental(const RecordSource& records, const RoaringBitmap& dirty,
                                                     const CheckpointOptions& options) {
  const std::uint32_t d = header_.dimensions;
  const std::uint32_t c = records.slot_count();
  std::optional<VectorsCheck> check;
  if (c == 0) {
    if (auto emptied = empty_vectors_file(); !emptied) return to_storage(std::move(emptied));
    check = VectorsCheck{0, vectors_hash({})};
  } else if (d != 0) {
    auto patched = patch_dirty_rows(records, dirty);
    if (!patched) return make_error(StorageError::from_io(patched.error()));
    check = *patched;
  }
  RewriteOutcome outcome;
  return to_storage(rewrite(records, options, std::nullopt, check, outcome));
}

StorageResult<void> VaskFile::checkpoint_vectors_only(const RecordSource& records, const RoaringBitmap& dirty) {
  const std::uint32_t d = header_.dimensions;
  const std::uint32_t c = records.slot_count();
  if (d == 0 || c == 0 || dirty.is_empty()) return {};
  // Everything the records file will hold is gathered and checked first: a
  // snapshot the reader would refuse fails here, before any row is written.
  auto prepared = prepare_records_snapshot(records, accumulated_dirty_ | dirty, wal_.truncation_epoch());
  if (!prepared) return make_error(StorageError::from_io(prepared.error()));
  auto patched = patch_dirty_rows(records, dirty);
  if (!patched) return make_error(StorageError::from_io(patched.error()));
  accumulated_dirty_ |= dirty;
  prepared->generation = checkpoint_generation_ + 1;
  prepared->vectors_check = *patched;
  if (auto written = write_records_file(records_path_, *prepared); !written) return to_storage(std::move(written));
  checkpoint_generation_ = prepared->generation;
  vec_check_ = *patched;
  return to_storage(wal_.truncate());
}

namespace {

// Ascending order by three passes of eleven bits, each skipped when every
// value has the same digit: a large store's slots come in a hash map's
// order, and a comparison sort of them was a visible part of its open.
void sort_slots(std::vector<std::uint32_t>& slots) {
  constexpr std::size_t SMALL = 4096;
  if (slots.size() < SMALL) {
    std::sort(slots.begin(), slots.end());
    return;
  }
  constexpr unsigned DIGIT_BITS = 11;
  constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
  std::vector<std::uint32_t> scratch(slots.size());
  std::vector<std::size_t> starts(BUCKETS);
  for (unsigned shift = 0; shift < 32; shift += DIGIT_BITS) {
    std::fill(starts.begin(), starts.end(), 0);
    for (const std::uint32_t slot : slots) ++starts[(slot >> shift) & (BUCKETS - 1)];
    if (std::find(starts.begin(), starts.end(), slots.size()) != starts.end()) continue;
    std::size_t at = 0;
    for (std::size_t& start : starts) at += std::exchange(start, at);
    for (const std::uint32_t slot : slots) scratch[starts[(slot >> shift) & (BUCKETS - 1)]++] = slot;
    slots.swap(scratch);
  }
}

}  // namespace

RoaringBitmap slots_named_by(const absl::flat_hash_map<std::string, std::uint32_t>& ids) {
  std::vector<std::uint32_t> slots;
  slots.reserve(ids.size());
  for (const auto& [id, slot] : ids) slots.push_back(slot);
  sort_slots(slots);
  return RoaringBitmap(std::span<const std::uint32_t>(slots));
}

std::optional<std::vector<float>> VaskSnapshot::vector_of(std::uint32_t slot) const {
  if (rows != nullptr) {
    if (!std::binary_search(row_slots.begin(), row_slots.end(), slot)) return std::nullopt;
    const float* row = rows->reserved_row(slot);
    return std::vector<float>(row, row + rows->width());
  }
  if (slot >= vectors.size()) return std::nullopt;
  return vectors[slot];
}

VaskSnapshot VaskFile::load_persisted_snapshot_with_live_slots(const std::optional<RoaringBitmap>& live_slots) const {
  VaskSnapshot snap;
  // Without a check the load has no failure of its own.
  (void)load_snapshot(live_slots, std::nullopt, /*into_rows=*/false, snap);
  snap.id_to_slot = manifest_.id_to_index;
  snap.metadata_index_bytes = manifest_.metadata_index;
  return snap;
}

IoResult<VaskSnapshot> VaskFile::load_checked_snapshot(const std::optional<RoaringBitmap>& live_slots,
                                                       const std::optional<VectorsCheck>& check) {
  VaskSnapshot snap;
  TRY(load_snapshot(live_slots, check, /*into_rows=*/true, snap));
  if (check) vec_check_ = *check;
  // A copy of a large store's id map was a tenth of its open.
  snap.id_to_slot = std::move(manifest_.id_to_index);
  manifest_.id_to_index.clear();
  // The metadata index's blob goes the same way: the next manifest is
  // written from the store's own index, never from this one.
  snap.metadata_index_bytes = std::move(manifest_.metadata_index);
  manifest_.metadata_index.reset();
  return snap;
}

IoResult<void> VaskFile::check_vectors_file_length(const VectorsCheck& check) const {
  if (check.length == 0) return {};
  const auto damaged = [&](const std::string& what) {
    return make_error(IoError(IoErrorKind::InvalidData,
                              fmt::format("{}: data corruption: {}", vec_path_.string(), what)));
  };
  if (!vec_mmap_.is_mapped()) return damaged(fmt::format("missing, its checkpoint wrote {} bytes", check.length));
  if (vec_mmap_.size() < check.length) {
    return damaged(fmt::format("{} bytes, its checkpoint wrote {}", vec_mmap_.size(), check.length));
  }
  return {};
}

IoResult<void> VaskFile::load_snapshot(const std::optional<RoaringBitmap>& live_slots,
                                       const std::optional<VectorsCheck>& check, bool into_rows,
                                       VaskSnapshot& snap) const {
  if (check) TRY(check_vectors_file_length(*check));
  snap.dimensions = header_.dimensions;
  snap.named_slots = slots_named_by(manifest_.id_to_index);
  RoaringBitmap live = snap.named_slots;
  if (live_slots) live |= *live_slots;

  const std::uint32_t d = snap.dimensions;
  const auto vec_flag = manifest_.config.find("vec_file");
  const bool from_vec_file = vec_flag != manifest_.config.end() && vec_flag->second == 1;
  // The rows are checked in the pass that copies them.
  bool checked = !check;
  if (from_vec_file) {
    const std::size_t hashed = check ? static_cast<std::size_t>(check->length) : 0;
    std::vector<std::uint32_t> slots;
    if (vec_mmap_.is_mapped() && d > 0) {
      const std::size_t row_bytes = std::size_t{d} * 4;
      const std::size_t rows = vec_mmap_.size() / row_bytes;
      snap.vector_rows = rows;
      if (!into_rows) snap.vectors.resize(rows);
      // Only slots someone refers to: rows of tombstoned slots, and rows left
      // by a compaction or an unfinished checkpoint, are not records.
      live.for_each([&](std::uint32_t slot) {
        if (slot >= rows) return false;
        if (!manifest_.deleted.contains(slot)) slots.push_back(slot);
        return true;
      });
    }
    if (check || !slots.empty()) {
      std::uint64_t hash = 0;
      if (into_rows) {
        // The rows go straight to their places in one container: a buffer
        // per row, allocated here and freed by whichever pool thread later
        // moved it into the records, queued every pool thread on the main
        // heap's lock for a quarter of a large store's open.
        if (!slots.empty()) {
          snap.rows = std::make_shared<FloatRows>(d);
          snap.rows->reserve(std::uint64_t{slots.back()} + 1);
        }
        FloatRows* rows = snap.rows.get();
        hash = copy_rows_and_hash(vec_mmap_.bytes(), hashed, slots, d, [&](std::uint32_t slot, const float* row) {
          std::memcpy(rows->reserved_row(slot), row, std::size_t{d} * 4);
        });
        snap.row_slots = std::move(slots);
      } else {
        // The rows' buffers are allocated here, on the calling thread, and
        // only filled by the pool: a pool thread's allocator arena keeps the
        // top of its heap resident after they are freed.
        for (const std::uint32_t slot : slots) snap.vectors[slot].emplace().reserve(d);
        hash = copy_rows_and_hash(vec_mmap_.bytes(), hashed, slots, d, [&](std::uint32_t slot, const float* row) {
          // Copied into the reserved buffer rather than zeroed and then
          // overwritten: one write of each row instead of two.
          snap.vectors[slot]->assign(row, row + d);
        });
      }
      vec_mmap_.release_resident();
      if (check && hash != check->hash) return make_error(vectors_damaged());
      checked = true;
    }
  } else if (mmap_.is_mapped()) {
    for (std::size_t i = 0; i < manifest_.nodes.size(); ++i) {
      const NodeLocation& node = manifest_.nodes[i];
      if (node.segment_type != SegmentType::Vectors || !node.within(mmap_.size())) continue;
      const auto bytes = mmap_.bytes().subspan(node.offset, node.length);
      std::vector<float> row = wal::read_vector_from_bytes(bytes, snap.dimensions == 0 ? bytes.size() / 4 : snap.dimensions);
      if (snap.dimensions == 0 && !row.empty()) {
        snap.dimensions = static_cast<std::uint32_t>(std::min<std::size_t>(row.size(), 0xFFFFFFFFu));
      }
      if (snap.vectors.size() <= i) snap.vectors.resize(i + 1);
      snap.vectors[i] = std::move(row);
    }
    snap.vector_rows = snap.vectors.size();
  }
  if (!checked) TRY(hash_matches(*check));
  snap.deleted = manifest_.deleted.to_vector();
  {
    std::vector<std::uint32_t> slots;
    std::vector<std::span<const std::uint8_t>> texts;
    const auto add = [&](std::uint32_t slot, std::span<const std::uint8_t> text) {
      slots.push_back(slot);
      texts.push_back(text);
    };
    if (deferred_records_) {
      slots.reserve(deferred_records_->metadata_count);
      texts.reserve(deferred_records_->metadata_count);
      deferred_records_->for_each_metadata(add);
    } else {
      slots.reserve(manifest_.metadata.size());
      texts.reserve(manifest_.metadata.size());
      for (const auto& [slot, text] : manifest_.metadata) add(slot, text);
    }
    // Ascending slots name each slot once, so each parsed text is simply its
    // slot's metadata, parsed straight into its place. The list is only
    // taken where it stays within a small multiple of the texts: a slot
    // number comes from the file.
    const bool ascending = std::adjacent_find(slots.begin(), slots.end(), std::greater_equal<>()) == slots.end();
    std::vector<std::optional<Json>> parsed;
    if (into_rows && ascending && !slots.empty() && slots.back() / 2 < slots.size() + 512) {
      snap.slot_metadata.resize(std::size_t{slots.back()} + 1);
      parse_metadata_texts_into(texts, slots, snap.slot_metadata);
    } else {
      parsed = parse_metadata_texts(texts);
    }
    snap.metadata.reserve(parsed.size());
    // In the order read: a later text of a slot replaces an earlier one
    // (which a map of the texts would have dropped), also when it is not
    // JSON. A large store's table outgrows the caches: the bucket of each
    // slot is fetched a few entries before its insert.
    constexpr std::size_t AHEAD = BUCKET_PREFETCH_AHEAD;
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      if (i + AHEAD < parsed.size()) snap.metadata.prefetch(slots[i + AHEAD]);
      if (parsed[i]) {
        snap.metadata.insert_or_assign(slots[i], std::move(*parsed[i]));
      } else {
        snap.metadata.erase(slots[i]);
      }
    }
  }
  if (mmap_.is_mapped()) {
    const auto first_of = [&](SegmentType type) -> std::optional<Bytes> {
      for (const NodeLocation& node : manifest_.nodes) {
        if (node.segment_type != type) continue;
        if (!node.within(mmap_.size())) return std::nullopt;
        const auto bytes = mmap_.bytes().subspan(node.offset, node.length);
        return Bytes(bytes.begin(), bytes.end());
      }
      return std::nullopt;
    };
    snap.hnsw_bytes = first_of(SegmentType::IndexMetadata);
    snap.multivec_bytes = first_of(SegmentType::MultiVectors);
  }
  snap.multivec_offsets = manifest_.multivec_offsets;
  snap.sparse_index_bytes = manifest_.sparse_index_bytes;
  snap.edge_store_bytes = manifest_.edge_store_bytes;
  const auto& cfg = manifest_.config;
  const auto rep = cfg.find("muvera_repetitions");
  const auto bits = cfg.find("muvera_partition_bits");
  const auto seed = cfg.find("muvera_seed");
  const auto tdim = cfg.find("muvera_token_dim");
  if (rep != cfg.end() && bits != cfg.end() && seed != cfg.end() && tdim != cfg.end()) {
    PersistedMuveraConfig mv;
    mv.repetitions = static_cast<std::uint8_t>(rep->second & 0xFF);
    mv.partition_bits = static_cast<std::uint8_t>(bits->second & 0xFF);
    mv.seed = seed->second;
    mv.token_dim = tdim->second;
    if (auto it = cfg.find("muvera_d_proj"); it != cfg.end()) mv.d_proj = static_cast<std::uint8_t>(it->second & 0xFF);
    if (auto it = cfg.find("muvera_pool_factor"); it != cfg.end()) {
      mv.pool_factor = static_cast<std::uint8_t>(it->second & 0xFF);
    }
    if (auto it = cfg.find("muvera_max_tokens"); it != cfg.end()) mv.max_tokens = it->second;
    snap.multivec_config = mv;
  }
  return {};
}

namespace {

// The rule for records files written before generations: modification
// times, with the epoch as a tie-breaker within one tick of the file clock.
bool newer_by_mtime(const std::filesystem::path& records, const std::filesystem::path& vask,
                    std::optional<std::uint64_t> manifest_epoch, std::uint64_t records_epoch) {
  struct stat rec {};
  struct stat st {};
  if (::stat(records.c_str(), &rec) != 0 || ::stat(vask.c_str(), &st) != 0) return false;
  const auto older = [](const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
  };
  if (older(rec.st_mtim, st.st_mtim)) return false;
  return !manifest_epoch || records_epoch >= *manifest_epoch;
}

}  // namespace

bool VaskFile::records_newer_than_vask() const {
  auto loaded = load_records_file(records_path_);
  return loaded && loaded->has_value() && is_newer_than_manifest(**loaded);
}

bool VaskFile::is_newer_than_manifest(const SlimRecordsSnapshot& slim) const {
  const auto manifest_epoch = get_config("manifest_wal_epoch");
  if (!slim.generation) return newer_by_mtime(records_path_, path_, manifest_epoch, slim.wal_truncation_epoch);
  if (const auto manifest_generation = get_config("checkpoint_generation")) {
    return *slim.generation > *manifest_generation;
  }
  // A manifest written before generations, a records file written after:
  // every manifest rewrite since deletes the records file, so only the
  // epochs can still tell a records file of an older session.
  return !manifest_epoch || slim.wal_truncation_epoch >= *manifest_epoch;
}

IoResult<std::optional<SlimRecordsSnapshot>> VaskFile::load_newer_records_snapshot() {
  ASSIGN_OR_RETURN(auto loaded, load_records_file(records_path_));
  if (!loaded || !is_newer_than_manifest(*loaded)) return std::optional<SlimRecordsSnapshot>();
  if (loaded->generation) checkpoint_generation_ = std::max(checkpoint_generation_, *loaded->generation);
  return loaded;
}

std::optional<VectorsCheck> VaskFile::manifest_vectors_check() const {
  const auto length = get_config("vec_file_check_len");
  const auto hash = get_config("vec_file_check_hash");
  if (!length || !hash) return std::nullopt;
  return VectorsCheck{*length, *hash};
}

IoError VaskFile::vectors_damaged() const {
  return IoError(IoErrorKind::InvalidData,
                 fmt::format("{}: data corruption: rows do not match the checksum of their checkpoint", vec_path_.string()));
}

IoResult<void> VaskFile::hash_matches(const VectorsCheck& check) const {
  const std::uint64_t hash = check.length == 0 ? vectors_hash({})
                                               : vectors_hash(vec_mmap_.bytes().first(static_cast<std::size_t>(check.length)));
  if (hash != check.hash) return make_error(vectors_damaged());
  return {};
}

IoResult<void> VaskFile::verify_vectors_file(const VectorsCheck& check) {
  TRY(check_vectors_file_length(check));
  TRY(hash_matches(check));
  vec_check_ = check;
  return {};
}

}  // namespace quorvex::vask
