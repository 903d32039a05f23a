/*
 * Takes vectors into one published mutable segment, turns it into a frozen segment when it is full
 * or flushed, and shrinks the frozen list by merging, either at once or in the background. Changes
 * to the list are made by publishing a new one under a generation number, while a second counter
 * hands out segment ids. At most one background merge is pending; its result is collected by a
 * later freeze, batch insert or full merge, and only swapped in if its sources still lead the
 * list. Saving flushes first, then writes segment files, the manifest and the cleanup in that
 * order. Loading rebuilds the set from the manifest and then tries to adopt a merge left on disk.
 */
#include "src/vector/hnsw/segment_manager.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "src/common/crash_points.h"
#include "src/common/invariant.h"
#include "src/common/io_error.h"
#include "src/vector/hnsw/parallel_build.h"
#include "src/vector/hnsw/segment_file.h"

namespace quorvex::hnsw {

namespace {

// Slots are matched to vectors by position, so both builds check the counts before any graph work
// starts.
void check_slot_count(std::size_t vectors, std::size_t slots) {
  check_invariant(vectors == slots, "Segment build needs one slot per vector");
}

constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();

// Stays at the top value instead of wrapping: 7 gives 8, but the largest id gives itself. A wrap
// to 0 would be lost in the `std::max` that raises the next id.
std::uint64_t saturating_next(std::uint64_t id) { return id == MAX_U64 ? id : id + 1; }

}  // namespace

// `config` is copied into the member because the first published view, at generation 0 with no
// frozen segments, is built from it as well.
SegmentManager::SegmentManager(SegmentConfig config, MergePolicy policy,
                               MutableSegment mutable_segment)
    : config_(config),
      published_(std::make_shared<const PublishedSegmentView>(std::move(mutable_segment),
                                                              FrozenList{}, config, 0)),
      merge_policy_(std::move(policy)) {}

Result<SegmentManager, HNSWError> SegmentManager::create(SegmentConfig config) {
  return with_merge_policy(std::move(config), MergePolicy{});
}

Result<SegmentManager, HNSWError> SegmentManager::with_merge_policy(SegmentConfig config,
                                                                    MergePolicy policy) {
  // Must run before the return statement, which moves `config` away.
  ASSIGN_OR_RETURN(MutableSegment segment, new_mutable_segment(config));
  return SegmentManager(std::move(config), std::move(policy), std::move(segment));
}

Result<SegmentManager, HNSWError> SegmentManager::build_parallel_with_slots_from_refs(
    SegmentConfig config, std::span<const std::span<const float>> vectors,
    std::span<const std::uint32_t> slots) {
  check_slot_count(vectors.size(), slots.size());
  ASSIGN_OR_RETURN(HNSWIndex index,
                   build_parallel_from_refs(config.dimensions, config.params, config.distance_fn,
                                            config.quantization, vectors, nullptr, config.rows_owner));
  // The whole graph becomes the mutable segment, not a frozen one as in
  // `insert_batch_parallel_from_refs`, so it stays open to inserts until a freeze or flush.
  MutableSegment segment =
      MutableSegment::from_index(std::move(index), std::vector<std::uint32_t>(slots.begin(), slots.end()));
  return SegmentManager(std::move(config), MergePolicy{}, std::move(segment));
}

Result<std::uint32_t, HNSWError> SegmentManager::insert_into_published_mutable(
    std::span<const float> vector, std::uint32_t slot) {
  // A full mutable segment is frozen before the insert, so the vector lands in the empty
  // replacement. If the freeze fails, nothing is inserted.
  TRY(ensure_mutable_insert_capacity());
  return published_.insert_mutable_with_slot(vector, slot);
}

Result<std::uint32_t, HNSWError> SegmentManager::insert_planned_with_slot(
    std::span<const float> vector, std::uint32_t slot, const MutableInsertPlan& plan) {
  TRY(ensure_mutable_insert_capacity());
  return published_.insert_mutable_planned(vector, slot, plan);
}

Result<void, HNSWError> SegmentManager::ensure_mutable_insert_capacity() {
  if (!published_.mutable_is_full()) return {};
  return freeze_mutable();
}

Result<void, HNSWError> SegmentManager::insert_batch_parallel_from_refs(
    std::span<const std::span<const float>> vectors, std::span<const std::uint32_t> slots) {
  check_slot_count(vectors.size(), slots.size());
  // The batch bypasses the mutable segment and becomes a frozen segment of its own. The graph is
  // built before any counter or list changes, so a failed build leaves the manager as it was.
  ASSIGN_OR_RETURN(HNSWIndex index,
                   build_parallel_from_refs(config_.dimensions, config_.params, config_.distance_fn,
                                            config_.quantization, vectors, nullptr, config_.rows_owner));
  // An SQ8 graph still holding its vectors in the training buffer would lose
  // them when saved; train it before anyone can see it.
  index.storage().flush_sq8_training();
  // Slots have to be written now, because the segment is const once it is wrapped for publishing.
  write_slots(index.storage(), slots);
  const std::uint64_t id = next_segment_id_++;
  publish_frozen_segment(std::make_shared<const FrozenSegment>(std::move(index), id));
  (void)complete_pending_merge(false);
  try_start_background_merge();
  return {};
}

Result<void, HNSWError> SegmentManager::freeze_mutable() {
  // The replacement is made first, so a failure here leaves the generation and the published
  // segments unchanged.
  ASSIGN_OR_RETURN(MutableSegment replacement, new_mutable_segment(config_));
  generation_ += 1;
  // The next id is only lent to the rollover and counts as used if a segment comes back. From
  // generation 5 and next id 3, the rollover runs at generation 6, segment 3 is published at 7,
  // and the next id becomes 4.
  ASSIGN_OR_RETURN(const std::optional<FrozenSegmentPtr> frozen,
                   published_.rollover_mutable(std::move(replacement), generation_,
                                               next_segment_id_));
  if (frozen.has_value()) {
    next_segment_id_ += 1;
    publish_frozen_segment(*frozen);
  }
  (void)complete_pending_merge(false);
  // Has to follow the collection above: while a finished merge is still held in `pending_merge_`,
  // no new one is started.
  try_start_background_merge();
  return {};
}

Result<void, HNSWError> SegmentManager::flush() {
  // Without this, flushing an empty mutable segment would still replace it and use up a generation
  // number.
  if (mutable_len() == 0) return {};
  return freeze_mutable();
}

void SegmentManager::publish_frozen_segment(FrozenSegmentPtr segment) {
  generation_ += 1;
  published_.publish_frozen_segment(std::move(segment), generation_);
}

Result<OptimizationStats, HNSWError> SegmentManager::optimize() {
  // Flushing first brings the vectors of the mutable segment into the merge. If fewer than two
  // frozen segments remain, the stats keep their default values.
  TRY(flush());
  ASSIGN_OR_RETURN(const std::optional<MergeStats> merged, merge_all_frozen());
  OptimizationStats stats;
  if (merged.has_value()) {
    stats.vectors_reordered = merged->vectors_merged;
    stats.segments_merged = merged->segments_merged;
  }
  return stats;
}

Result<std::optional<MergeStats>, HNSWError> SegmentManager::merge_all_frozen() {
  (void)complete_pending_merge(true);
  // The background merge was waited for above, since it would otherwise finish against a list this
  // method is about to take. Its result may already have reduced three segments to one, which
  // leaves nothing to merge.
  if (read_view()->frozen_count() < 2) return std::optional<MergeStats>();

  generation_ += 1;
  // From here the segments are held by `taken` and no longer by the published list, so every early
  // return below must call `restore` first. `restore` moves the list out and can run only once.
  FrozenList taken = published_.take_all_frozen(generation_);
  const auto restore = [&] {
    generation_ += 1;
    published_.restore_all_frozen(std::move(taken), generation_);
  };

  Result<CollectedVectors, HNSWError> collected = collect_from_segments(taken);
  if (!collected) {
    restore();
    return make_error(std::move(collected).error());
  }
  const std::size_t n = collected->rows.size();
  if (n == 0) {
    restore();
    return std::optional<MergeStats>();
  }
  Result<MergedIndex, HNSWError> merged = build_merged_index(
      config_, collected->rows, collected->slots, nullptr, collected->row_owners);
  if (!merged) {
    restore();
    return make_error(std::move(merged).error());
  }
  if (merged->index.is_empty()) {
    restore();
    return std::optional<MergeStats>();
  }
  const std::size_t segments_merged = taken.size();
  // The id is drawn only after the build has succeeded, so failed or empty merges use none.
  const std::uint64_t id = next_segment_id_++;
  publish_frozen_segment(std::make_shared<const FrozenSegment>(std::move(merged->index), id));

  MergeStats merge_stats;
  merge_stats.vectors_merged = n;
  merge_stats.segments_merged = segments_merged;
  merge_stats.fast_path_inserts = n;
  // Both durations carry the graph build time; collecting the rows beforehand is not counted.
  merge_stats.join_set_insert_duration = merged->build_time;
  merge_stats.total_duration = merged->build_time;
  last_merge_stats_ = merge_stats;
  return std::optional<MergeStats>(merge_stats);
}

PublishedFrozenSnapshot SegmentManager::published_frozen_snapshot() const {
  // One view serves the whole snapshot, so `segment_ids[i]` belongs to `segments[i]` and the total
  // covers exactly these segments, even if a new list is published meanwhile.
  const ViewPtr view = read_view();
  PublishedFrozenSnapshot snapshot;
  snapshot.segments = view->frozen();
  snapshot.segment_ids.reserve(snapshot.segments.size());
  for (const FrozenSegmentPtr& segment : snapshot.segments) {
    snapshot.segment_ids.push_back(segment->id());
    snapshot.total_vectors += segment->len();
  }
  return snapshot;
}

// Background merges

void SegmentManager::try_start_background_merge() {
  if (pending_merge_) return;
  std::optional<FrozenMergeInput> input = FrozenMergeInput::from_segments(read_view()->frozen());
  if (!input || !should_start_merge(merge_policy_, *input)) return;
  // The id is reserved at the start, so segments frozen while the merge runs get later ones: with
  // next id 8 the merge gets 8 and the next freeze 9. It stays used even if the result is dropped.
  const std::uint64_t merged_id = next_segment_id_;
  if (next_segment_id_ < std::numeric_limits<std::uint64_t>::max()) next_segment_id_ += 1;
  pending_merge_ =
      PendingMergeState::start(std::move(*input), pending_merge_dir_, config_, merged_id);
}

// Returns nullopt when no merge is pending, NotReady when one is still running and `wait` is
// false, and otherwise Finished. Finished carries the number of replaced segments only if the
// result was swapped in. With `wait` set, the join blocks until the merge ends.
std::optional<PendingMergeCompletion> SegmentManager::complete_pending_merge(bool wait) {
  if (!pending_merge_) return std::nullopt;
  if (!wait && !pending_merge_->finished()) {
    return PendingMergeCompletion{PendingMergeCompletion::Kind::NotReady, std::nullopt};
  }
  // Moving the state out clears `pending_merge_` on every path below, so another merge can start
  // whatever the outcome.
  const std::unique_ptr<PendingMergeState> state = std::move(pending_merge_);
  std::optional<FrozenSegment> merged = state->join();
  const PendingMergeCompletion nothing{PendingMergeCompletion::Kind::Finished, std::nullopt};
  if (!merged.has_value()) return nothing;

  const std::vector<std::uint64_t>& sources = state->source_segment_ids();
  const FrozenList& current = read_view()->frozen();
  const std::size_t c = sources.size();
  // The result may replace its sources only if they are still the first `c` segments in the same
  // order. Sources {1, 2} match a current list {1, 2, 5}, where 5 was frozen during the merge, but
  // not {5} or {2, 1, 5}.
  bool head = current.size() >= c;
  for (std::size_t i = 0; head && i < c; ++i) head = current[i]->id() == sources[i];
  if (!head) {
    // The record is removed before the merged file it refers to, so that it does not outlive that
    // file.
    clear_pending_merge_meta();
    if (pending_merge_dir_.has_value()) {
      std::error_code ignored;
      std::filesystem::remove(*pending_merge_dir_ / segment_file_name(merged->id()), ignored);
    }
    return nothing;
  }
  const auto merged_ptr = std::make_shared<const FrozenSegment>(std::move(*merged));
  // The thread's file holds exactly this segment, so the next save into
  // that directory need not write it again.
  if (const std::optional<std::filesystem::path> saved = state->saved_in()) {
    saved_files_.mark(*saved, merged_ptr);
  }
  FrozenList list;
  // The merged segment takes the place of the first `c`, and later ones keep their order: five
  // segments with three merged leave 5 - 3 + 1 = 3.
  list.reserve(current.size() - c + 1);
  list.push_back(merged_ptr);
  list.insert(list.end(), current.begin() + static_cast<std::ptrdiff_t>(c), current.end());
  generation_ += 1;
  published_.restore_all_frozen(std::move(list), generation_);
  // The record goes only after the new list is published. The manifest is not rewritten here, so
  // it keeps naming the old segments until the next save.
  clear_pending_merge_meta();
  return PendingMergeCompletion{PendingMergeCompletion::Kind::Finished, c};
}

void SegmentManager::clear_pending_merge_meta() const {
  // Removal is best effort. A record that stays behind is checked again by
  // `apply_pending_merge_from_disk` at the next load.
  if (!pending_merge_dir_.has_value()) return;
  std::error_code ignored;
  std::filesystem::remove(*pending_merge_dir_ / PENDING_MERGE_FILE, ignored);
}


// Parts, save and load

SegmentManager SegmentManager::from_parts(SegmentConfig config, MergePolicy policy,
                                          FrozenList frozen, MutableSegment mutable_segment,
                                          std::uint64_t next_segment_id,
                                          std::uint64_t generation) {
  SegmentManager manager(config, std::move(policy), std::move(mutable_segment));
  // The constructor starts at generation 0 with no frozen segments, so the counters are set here
  // and the list is published under the same generation. The ids are not compared with
  // `next_segment_id`; the caller must pass one that is not in use.
  manager.next_segment_id_ = next_segment_id;
  manager.generation_ = generation;
  manager.published_.restore_all_frozen(std::move(frozen), generation);
  return manager;
}

void SegmentManager::replace_frozen_by_id(std::span<const std::uint64_t> ids,
                                          FrozenSegmentPtr segment, std::uint64_t generation) {
  const ViewPtr view = read_view();
  FrozenList list;
  list.reserve(view->frozen().size() + 1);
  bool placed = false;
  for (const FrozenSegmentPtr& current : view->frozen()) {
    // The new segment takes the position of the first match and further matches are dropped:
    // replacing {2, 4} in {1, 2, 3, 4} gives {1, new, 3}. If no id matches, it is appended.
    if (std::find(ids.begin(), ids.end(), current->id()) == ids.end()) {
      list.push_back(current);
    } else if (!placed) {
      list.push_back(segment);
      placed = true;
    }
  }
  if (!placed) list.push_back(std::move(segment));
  // The caller's generation is taken as it is, without a check that it is higher than the current
  // one.
  generation_ = generation;
  published_.restore_all_frozen(std::move(list), generation);
}

void SegmentManager::raise_generation_above(std::uint64_t stored_generation) {
  // Generation 4 against a stored 9 becomes 10, while 12 stays 12. A stored maximum cannot be
  // exceeded, so it changes nothing.
  if (generation_ > stored_generation || stored_generation == MAX_U64) return;
  // A stored value equal to the generation this manager itself saved or
  // loaded names this very set; raising would only skip a number at every
  // flush without a change.
  if (generation_ == stored_generation && saved_files_.own_generation == stored_generation) return;
  generation_ = stored_generation + 1;
  // Publishes the same segments again, so that the published view carries the raised generation
  // too.
  published_.restore_all_frozen(read_view()->frozen(), generation_);
}

void SegmentManager::set_pending_merge_dir(std::filesystem::path dir) {
  // A directory this manager last saved to or loaded from is already reflected in its counters, so
  // only another one is scanned. The next id is only ever raised here, never lowered.
  if (saved_files_.own_dir != dir) {
    const DirectoryIds ids = scan_directory_ids(dir);
    next_segment_id_ = std::max(next_segment_id_, ids.next_id_floor);
    if (ids.manifest_generation.has_value()) raise_generation_above(*ids.manifest_generation);
  }
  pending_merge_dir_ = std::move(dir);
}

Result<void, HNSWError> SegmentManager::save(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return make_error(HNSWError::storage(fmt::format(
        "Failed to create directory: {}", IoError::from_os(ec.value()).to_string())));
  }
  // Only frozen segments are written to files, so vectors still in the mutable segment have to be
  // frozen first.
  TRY(flush());
  // Each save gets a generation of its own, even if the flush had nothing to do.
  generation_ += 1;
  const PublishedFrozenSnapshot snapshot = published_frozen_snapshot();

  // Segment files go first: a manifest must never name a file that is not
  // yet complete. A file is reused only when this manager knows it holds the
  // same segment; anything else under that name is stale and rewritten.
  for (const FrozenSegmentPtr& segment : snapshot.segments) {
    const std::filesystem::path path = dir / segment_file_name(segment->id());
    // The existence check covers a file that was saved earlier but has since been removed from the
    // directory; it is written again.
    if (saved_files_.is_saved(dir, segment) && std::filesystem::exists(path, ec)) continue;
    TRY(segment_persistence::save(*segment, path));
    saved_files_.mark(dir, segment);
    crash_points::reach("save.segment_written");
  }

  std::string text;
  try {
    text = build_manifest(config_, merge_policy_, generation_, next_segment_id_,
                          snapshot.segment_ids)
               .dump(2);
  } catch (const std::exception& e) {
    return make_error(HNSWError::storage(fmt::format("Failed to serialize manifest: {}", e.what())));
  }
  TRY(write_manifest(dir, text));
  // Recorded only once the manifest is written, so a failed save does not make the manager treat
  // this directory as its own.
  saved_files_.own_dir = dir;
  saved_files_.own_generation = generation_;
  crash_points::reach("save.manifest_renamed");

  const absl::flat_hash_set<std::uint64_t> keep(snapshot.segment_ids.begin(),
                                                snapshot.segment_ids.end());
  // The sweep must come after the new manifest: until then the old one may still name files that
  // are no longer in `keep`.
  sweep_segment_dir(dir, keep);
  for (auto it = saved_files_.segments.begin(); it != saved_files_.segments.end();) {
    if (!keep.contains(it->first)) {
      // The iterator moves on before the erase invalidates the entry it pointed to.
      saved_files_.segments.erase(it++);
    } else {
      ++it;
    }
  }
  return {};
}

Result<SegmentManager, HNSWError> SegmentManager::load_mmap(const std::filesystem::path& dir,
                                                            const segment_persistence::LoadRows* rows) {
  ASSIGN_OR_RETURN(StoredManifest manifest, read_manifest(dir));
  const SegmentConfig config = manifest.config;
  const std::uint64_t next_segment_id = manifest.next_segment_id;
  const std::uint64_t generation = manifest.generation;
  const std::vector<std::uint64_t>& ids = manifest.segment_ids;

  absl::flat_hash_set<std::uint64_t> seen;
  FrozenList frozen;
  frozen.reserve(ids.size());
  for (const std::uint64_t id : ids) {
    // Checked before the file is opened. A repeated id would put the same vectors into the set
    // twice.
    if (!seen.insert(id).second) {
      return make_error(
          HNSWError::storage(fmt::format("Invalid manifest: segment {} listed twice", id)));
    }
    ASSIGN_OR_RETURN(FrozenSegment segment,
                     segment_persistence::load_mmap(dir / segment_file_name(id), rows));
    TRY(check_loaded_segment(segment, id, config));
    frozen.push_back(std::make_shared<const FrozenSegment>(std::move(segment)));
  }
  ASSIGN_OR_RETURN(MutableSegment mutable_segment, new_mutable_segment(config));
  // `frozen` is copied, not moved, because the loop below still needs it to mark each file as
  // saved. Those marks let a later save into this directory skip the unchanged files.
  SegmentManager manager = from_parts(config, std::move(manifest.policy), frozen,
                                      std::move(mutable_segment), next_segment_id, generation);
  manager.saved_files_.own_dir = dir;
  manager.saved_files_.own_generation = generation;
  for (const FrozenSegmentPtr& segment : frozen) manager.saved_files_.mark(dir, segment);
  manager.apply_pending_merge_from_disk(dir, rows);
  return manager;
}

// Adopts a background merge whose record is still in the directory. Nothing here fails the load:
// whenever the record or the merged file does not fit, the set listed in the manifest stays in
// use.
void SegmentManager::apply_pending_merge_from_disk(const std::filesystem::path& dir,
                                                   const segment_persistence::LoadRows* rows) {
  const std::filesystem::path record_path = dir / PENDING_MERGE_FILE;
  std::error_code ec;
  if (!std::filesystem::exists(record_path, ec)) return;
  const auto drop_record = [&] {
    std::error_code ignored;
    std::filesystem::remove(record_path, ignored);
  };
  Result<PendingMergeRecord, std::string> record = read_pending_merge(dir);
  if (!record) {
    drop_record();
    return;
  }
  const PublishedFrozenSnapshot snapshot = published_frozen_snapshot();
  const std::uint64_t merged_id = record->merged_segment_id;
  // A record whose merged id is already a live segment of this set is stale
  // (damaged, or left under an id handed out again): its "merged" file is a
  // live segment and must not be deleted or loaded twice.
  if (std::find(snapshot.segment_ids.begin(), snapshot.segment_ids.end(), merged_id) !=
      snapshot.segment_ids.end()) {
    drop_record();
    return;
  }
  const auto is_loaded = [&](std::uint64_t id) {
    return std::find(snapshot.segment_ids.begin(), snapshot.segment_ids.end(), id) !=
           snapshot.segment_ids.end();
  };
  // Every source must be loaded, and the recorded total must equal the vector count of the whole
  // loaded set: segments of 100 and 50 vectors need a total of 150.
  const bool valid = !record->source_ids.empty() &&
                     std::all_of(record->source_ids.begin(), record->source_ids.end(), is_loaded) &&
                     snapshot.total_vectors == record->total_vectors;
  if (!valid) {
    std::error_code ignored;
    // The merged file can be deleted because the check above has shown that its id is not among
    // the loaded segments.
    std::filesystem::remove(dir / segment_file_name(merged_id), ignored);
    drop_record();
    return;
  }
  Result<FrozenSegment, HNSWError> merged =
      segment_persistence::load_mmap(dir / segment_file_name(merged_id), rows);
  // The order matters: `*merged` may be read only after the load is known to have succeeded. On a
  // mismatch only the record is removed, and the merged file is left in place.
  if (!merged || !check_loaded_segment(*merged, merged_id, config_) ||
      merged->len() != record->total_vectors) {
    drop_record();
    return;
  }
  const auto merged_ptr = std::make_shared<const FrozenSegment>(std::move(*merged));
  FrozenList list;
  // Merged segment first, then the segments that were not sources in their old order, which is the
  // same layout `complete_pending_merge` produces.
  list.push_back(merged_ptr);
  for (const FrozenSegmentPtr& segment : snapshot.segments) {
    if (std::find(record->source_ids.begin(), record->source_ids.end(), segment->id()) ==
        record->source_ids.end()) {
      list.push_back(segment);
    }
  }
  generation_ += 1;
  published_.restore_all_frozen(std::move(list), generation_);
  // The manifest may have been written before the merge drew its id. With a stored next id of 10
  // and merged id 12, the next one becomes 13, so 12 is not handed out again.
  next_segment_id_ = std::max(next_segment_id_, saturating_next(merged_id));
  saved_files_.mark(dir, merged_ptr);
  drop_record();
}

}  // namespace quorvex::hnsw
