// `hnsw::SegmentManager`: the vector index of one store as a set of segments
// — one mutable segment receiving single inserts and zero or more frozen
// segments — with the publication of immutable views for searches.
//
// The manager freezes the mutable segment when it is full, turns batches
// into frozen segments built in parallel, merges all frozen segments into
// one on `optimize`, and publishes a new `PublishedSegmentView` at every
// change. Its generation rises at every change of the published frozen list
// and at every mutable-segment rollover; the store persists it, so the
// deltas per operation are fixed:
//
//   freeze of an empty mutable segment        +1
//   freeze of a non-empty mutable segment     +2 (rollover, then the new segment)
//   batch segment                             +1
//   optimize over at least 2 frozen segments  +2 (emptied list, then merged or
//                                                 restored), after its own freeze
//
// Thread safety: the manager has no lock of its own. Its mutating
// operations must be serialised by the caller (the store's engine lock);
// searches touch only views (`read_view`), which are safe to use from any
// thread at any time. Inserts and freezes take the mutable cell's lock
// exclusively, so they also exclude searches of views sharing that cell.
//
// Errors: `HNSWError` values; a failure leaves the published segment set as
// it was (only the generation may have moved, as listed above).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "src/common/result.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/merge_build.h"
#include "src/vector/hnsw/merge_policy.h"
#include "src/vector/hnsw/published_view.h"
#include "src/vector/hnsw/segment.h"
#include "src/vector/hnsw/segment_file.h"
#include "src/vector/hnsw/segment_persistence.h"

namespace quorvex::hnsw {

// The store's storage backend, kept for the store and never used here.
using StorageHandle = std::shared_ptr<void>;

struct OptimizationStats {
  std::size_t vectors_reordered = 0;
  std::size_t segments_merged = 0;
};

// The frozen segments of the current view.
struct PublishedFrozenSnapshot {
  FrozenList segments;
  std::vector<std::uint64_t> segment_ids;
  std::size_t total_vectors = 0;
};

// Outcome of collecting a finished background merge.
struct PendingMergeCompletion {
  enum class Kind { NotReady, Finished };
  Kind kind = Kind::NotReady;
  // With Finished: the number of segments replaced, when the merge was
  // swapped in.
  std::optional<std::size_t> segments_replaced;
};

class SegmentManager {
 public:
  // An empty mutable segment (`new_mutable_segment`), no frozen segments,
  // generation 0, next segment id 0, default merge policy. Errors of the
  // segment constructor are returned.
  [[nodiscard]] static Result<SegmentManager, HNSWError> create(SegmentConfig config);
  [[nodiscard]] static Result<SegmentManager, HNSWError> with_merge_policy(SegmentConfig config,
                                                                           MergePolicy policy);

  // A manager whose mutable segment is one graph built in parallel from
  // `vectors`, node i standing for slots[i]; capacity max(n, 100000), no
  // frozen segments, generation 0, next segment id 0. A build error is
  // returned. Precondition: slots.size() == vectors.size().
  [[nodiscard]] static Result<SegmentManager, HNSWError> build_parallel_with_slots_from_refs(
      SegmentConfig config, std::span<const std::span<const float>> vectors,
      std::span<const std::uint32_t> slots);

  SegmentManager(SegmentManager&&) noexcept = default;
  SegmentManager& operator=(SegmentManager&&) noexcept = default;
  SegmentManager(const SegmentManager&) = delete;
  SegmentManager& operator=(const SegmentManager&) = delete;
  ~SegmentManager() = default;

  void set_storage(StorageHandle handle) { storage_ = std::move(handle); }
  [[nodiscard]] const StorageHandle& storage() const { return storage_; }
  // Where background merges write their segment and record. A directory
  // the manager neither was loaded from nor has saved to may hold files of
  // an older set: the next segment id is raised past every id found there
  // and the generation past its manifest's, so no new segment is ever
  // confused with a stale file.
  void set_pending_merge_dir(std::filesystem::path dir);
  [[nodiscard]] const std::optional<std::filesystem::path>& pending_merge_dir() const {
    return pending_merge_dir_;
  }

  // Inserts one vector into the current mutable segment, freezing a full
  // one first; returns the node id inside the mutable segment.
  [[nodiscard]] Result<std::uint32_t, HNSWError> insert_with_slot(std::span<const float> vector,
                                                                  std::uint32_t slot) {
    return insert_into_published_mutable(vector, slot);
  }
  [[nodiscard]] Result<std::uint32_t, HNSWError> insert_into_published_mutable(
      std::span<const float> vector, std::uint32_t slot);
  // The read-only half of `insert_with_slot` (PublishedSegments::plan_mutable_insert);
  // may run beside searches, not beside another change of the manager.
  [[nodiscard]] Result<std::optional<MutableInsertPlan>, HNSWError> plan_insert(
      std::span<const float> vector, InsertPlanShare* share = nullptr) const {
    return published_.plan_mutable_insert(vector, share);
  }
  // `insert_with_slot`, writing `plan` when it still fits the mutable segment.
  [[nodiscard]] Result<std::uint32_t, HNSWError> insert_planned_with_slot(
      std::span<const float> vector, std::uint32_t slot, const MutableInsertPlan& plan);
  // Freezes the mutable segment when it is full (checked under its shared
  // lock, released before the freeze).
  [[nodiscard]] Result<void, HNSWError> ensure_mutable_insert_capacity();

  // Builds one frozen segment from a batch (node i stands for slots[i]),
  // appended at the end of the frozen list without reordering; the mutable
  // segment is untouched. A build error changes nothing. Precondition:
  // slots.size() == vectors.size().
  [[nodiscard]] Result<void, HNSWError> insert_batch_parallel_from_refs(
      std::span<const std::span<const float>> vectors, std::span<const std::uint32_t> slots);

  // Replaces the mutable segment by a fresh one and, when it held nodes,
  // appends it frozen (slots written, reordered) to the frozen list.
  [[nodiscard]] Result<void, HNSWError> freeze_mutable();
  // `freeze_mutable` when the mutable segment holds nodes.
  [[nodiscard]] Result<void, HNSWError> flush();

  // Appends one frozen segment to the published list (generation +1).
  void publish_frozen_segment(FrozenSegmentPtr segment);

  // Freezes the mutable segment and merges every frozen segment into one
  // (when there are at least two). A merge error restores the frozen list
  // and is returned.
  [[nodiscard]] Result<OptimizationStats, HNSWError> optimize();
  // Waits for a pending background merge and swaps it in, then rebuilds
  // every frozen segment into one cache-ordered segment (SQ8 segments give
  // their dequantized vectors). None, with nothing changed, below two frozen
  // segments or when they hold no vector; on a build error the frozen list
  // is put back and the error returned.
  [[nodiscard]] Result<std::optional<MergeStats>, HNSWError> merge_all_frozen();

  // Collects a background merge (background_merge.h): none when no merge
  // is pending; NotReady while it runs unless `wait`; Finished(c) when its
  // c sources were still the head of the frozen list and were replaced
  // (generation +1); Finished(none) when it failed or was discarded.
  std::optional<PendingMergeCompletion> complete_pending_merge(bool wait);
  // Starts at most one merge thread when the policy asks for one; the
  // merged id is reserved at once.
  void try_start_background_merge();
  [[nodiscard]] bool has_pending_merge() const { return pending_merge_ != nullptr; }
  // Deletes "pending_merge.meta" from the merge directory, ignoring errors.
  void clear_pending_merge_meta() const;

  // Segment set persistence (over segment_persistence.h)

  // A manager over the given parts, publishing a view with `generation`;
  // no pending merge, storage handle or merge directory.
  [[nodiscard]] static SegmentManager from_parts(SegmentConfig config, MergePolicy policy,
                                                 FrozenList frozen, MutableSegment mutable_segment,
                                                 std::uint64_t next_segment_id,
                                                 std::uint64_t generation);
  // Publishes the frozen list without the segments of `ids`, `segment`
  // standing where the first of them stood (at the end when none is
  // listed), under `generation`.
  void replace_frozen_by_id(std::span<const std::uint64_t> ids, FrozenSegmentPtr segment,
                            std::uint64_t generation);
  // Raises the generation above a value the store recorded earlier, so a
  // rebuilt set never reuses a generation of an older saved set. A value
  // equal to the generation this manager last saved or loaded is its own
  // and changes nothing.
  void raise_generation_above(std::uint64_t stored_generation);
  // Freezes, raises the generation, writes every snapshot segment not yet
  // stored in `dir`, then "manifest.json" durably, then sweeps stale files.
  // Errors: Storage ("Failed to create directory: {}", "Failed to serialize
  // manifest: {}", "Failed to create manifest temp file: {}", "Failed to
  // rename manifest file: {}", segment-file errors), Io.
  [[nodiscard]] Result<void, HNSWError> save(const std::filesystem::path& dir);
  // Loads a saved set with its segment files mapped, then replays a pending
  // merge found in `dir`. Errors: Storage ("Failed to read manifest: {}",
  // "Failed to parse manifest: {}", inconsistent manifests and segments,
  // segment-file errors), Io.
  // With `rows`, full-precision segments read the given rows instead of
  // keeping their files' floats mapped (`segment_persistence::load_mmap`).
  [[nodiscard]] static Result<SegmentManager, HNSWError> load_mmap(
      const std::filesystem::path& dir, const segment_persistence::LoadRows* rows = nullptr);

  [[nodiscard]] ViewPtr read_view() const { return published_.read_view(); }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] std::uint64_t next_segment_id() const { return next_segment_id_; }
  [[nodiscard]] const SegmentConfig& config() const { return config_; }
  [[nodiscard]] const MergePolicy& merge_policy() const { return merge_policy_; }
  [[nodiscard]] const std::optional<MergeStats>& last_merge_stats() const {
    return last_merge_stats_;
  }
  // Mutable node count (its shared lock) plus every frozen node count.
  [[nodiscard]] std::size_t len() const { return read_view()->len(); }
  [[nodiscard]] std::size_t mutable_len() const { return read_view()->mutable_len(); }
  [[nodiscard]] std::size_t total_memory() const { return read_view()->total_memory(); }
  [[nodiscard]] PublishedFrozenSnapshot published_frozen_snapshot() const;

  // The merge steps of merge_build.h, kept under the manager's name.
  [[nodiscard]] static Result<CollectedVectors, HNSWError> collect_from_segments(
      const FrozenList& segments) {
    return hnsw::collect_from_segments(segments);
  }
  [[nodiscard]] static Result<MergedIndex, HNSWError> build_merged_index(
      const SegmentConfig& config, std::span<const std::span<const float>> vectors,
      std::span<const std::uint32_t> slots, const std::atomic<bool>* cancel = nullptr,
      std::span<const std::shared_ptr<const void>> row_owners = {}) {
    return hnsw::build_merged_index(config, vectors, slots, cancel, row_owners);
  }

 private:
  SegmentManager(SegmentConfig config, MergePolicy policy, MutableSegment mutable_segment);

  void apply_pending_merge_from_disk(const std::filesystem::path& dir,
                                     const segment_persistence::LoadRows* rows = nullptr);

  SegmentConfig config_;
  PublishedSegments published_;
  std::uint64_t next_segment_id_ = 0;
  MergePolicy merge_policy_;
  std::optional<MergeStats> last_merge_stats_;
  std::uint64_t generation_ = 0;
  std::optional<std::filesystem::path> pending_merge_dir_;
  StorageHandle storage_;
  SavedSegmentFiles saved_files_;
  // Declared last: destroyed first, so a running merge is cancelled and
  // joined before anything else goes.
  std::unique_ptr<PendingMergeState> pending_merge_;
};

}  // namespace quorvex::hnsw
