// Background merge of frozen segments: the trigger, the merge thread and
// its handle. The manager's side (`try_start_background_merge`,
// `complete_pending_merge`) is defined in background_merge.cpp.
//
// A merge thread owns shared references to its immutable source segments,
// copies of the configuration and of the merge directory, and the shared
// state it reports through; it never touches the manager. It collects the
// sources' vectors (dequantized for SQ8), builds one graph on the oneTBB
// pool (in an arena one processor short of it, so foreground writes keep a
// core), and, when a directory is set, saves "segment_{id}.bin" and then
// writes "pending_merge.meta" durably, so a restart can finish the merge
// (docs/format/segment_manifest.md). File errors of the thread are ignored;
// anything thrown inside it is caught at its top and counts as a failure.
//
// Lifetime: `PendingMergeState` owns the thread. Destroying it raises the
// cancel flag, which the parallel build checks between chunks, and joins: a
// cancelled merge writes nothing. The thread is never detached.
//
// Thread safety: a `PendingMergeState` is used by its owner only (the
// manager, under the store's engine lock); the thread shares only atomics
// and the result, published before `done` is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "src/common/result.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/merge_policy.h"
#include "src/vector/hnsw/published_view.h"
#include "src/vector/hnsw/segment.h"

namespace quorvex::hnsw {

// The frozen segments one merge combines, in frozen-list order.
struct FrozenMergeInput {
  std::vector<std::uint64_t> source_segment_ids;
  FrozenList segments;
  std::size_t total_vectors = 0;

  // None for fewer than 2 segments.
  [[nodiscard]] static std::optional<FrozenMergeInput> from_segments(const FrozenList& segments);
};

// Whether `policy` starts a merge of `input`: c ≥ max_segments; or
// c ≥ min_segments and either total ≥ min_vectors or largest ÷ max(smallest,
// 1), in f32, strictly above size_ratio_threshold (NaN never). A disabled
// policy starts none.
[[nodiscard]] bool should_start_merge(const MergePolicy& policy, const FrozenMergeInput& input);

// The merge itself, run on the merge thread: collect, build (checking
// `cancel`), and with a directory save the segment and the pending record.
// `saved_file`, when given, is set to whether "segment_{id}.bin" in `dir`
// now holds the returned segment. Errors: Internal "No vectors to merge",
// build errors, Storage "Build cancelled".
[[nodiscard]] Result<FrozenSegment, HNSWError> run_merge(
    const FrozenMergeInput& input, const std::optional<std::filesystem::path>& dir,
    const SegmentConfig& config, std::uint64_t merged_id, const std::atomic<bool>* cancel,
    bool* saved_file = nullptr);

class PendingMergeState {
 public:
  // Starts the merge thread; none when the system refuses a thread.
  [[nodiscard]] static std::unique_ptr<PendingMergeState> start(
      FrozenMergeInput input, std::optional<std::filesystem::path> dir, SegmentConfig config,
      std::uint64_t merged_id);

  PendingMergeState(const PendingMergeState&) = delete;
  PendingMergeState& operator=(const PendingMergeState&) = delete;
  // Cancels and joins.
  ~PendingMergeState();

  [[nodiscard]] bool finished() const;
  // Joins (blocking while the thread runs) and hands over the merged
  // segment; none when the merge failed. Call once.
  [[nodiscard]] std::optional<FrozenSegment> join();

  [[nodiscard]] const std::vector<std::uint64_t>& source_segment_ids() const {
    return source_segment_ids_;
  }
  [[nodiscard]] std::uint64_t merged_id() const { return merged_id_; }
  // After `join`: the directory whose "segment_{id}.bin" the thread wrote
  // with the merged segment, if it wrote one.
  [[nodiscard]] std::optional<std::filesystem::path> saved_in() const;

 private:
  struct Shared {
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    std::optional<FrozenSegment> result;
    bool saved_file = false;
  };

  PendingMergeState() = default;

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::vector<std::uint64_t> source_segment_ids_;
  std::uint64_t merged_id_ = 0;
  std::optional<std::filesystem::path> dir_;
};

}  // namespace quorvex::hnsw
