/*
 * Combines several frozen segments into one on a separate thread and hands the result back through
 * a polled handle. An input snapshot is tested against the policy, then `start` moves it into a
 * thread that runs the collect, build and save steps of `run_merge`. The thread reports through a
 * shared block holding a cancel flag, a done flag, the result and whether a file was saved. The
 * owner polls `finished`, calls `join` for the segment, and only then can `saved_in` name a
 * directory.
 */
#include "src/vector/hnsw/background_merge.h"

#include <algorithm>
#include <exception>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include <tbb/task_arena.h>

#include "src/common/durable_file.h"
#include "src/common/crash_points.h"
#include "src/vector/hnsw/segment_file.h"
#include "src/vector/hnsw/merge_build.h"
#include "src/vector/hnsw/segment_persistence.h"

namespace quorvex::hnsw {

std::optional<FrozenMergeInput> FrozenMergeInput::from_segments(const FrozenList& segments) {
  if (segments.size() < 2) return std::nullopt;
  FrozenMergeInput input;
  input.segments = segments;
  input.source_segment_ids.reserve(segments.size());
  // Ids are pushed in list order, so `source_segment_ids[i]` belongs to `segments[i]`.
  for (const FrozenSegmentPtr& segment : segments) {
    input.source_segment_ids.push_back(segment->id());
    input.total_vectors += segment->len();
  }
  return input;
}

bool should_start_merge(const MergePolicy& policy, const FrozenMergeInput& input) {
  if (!policy.enabled) return false;
  const std::size_t c = input.segments.size();
  if (c >= policy.max_segments) return true;
  if (c < policy.min_segments) return false;
  if (input.total_vectors >= policy.min_vectors) return true;
  std::size_t largest = 0;
  std::size_t smallest = std::numeric_limits<std::size_t>::max();
  for (const FrozenSegmentPtr& segment : input.segments) {
    largest = std::max(largest, segment->len());
    smallest = std::min(smallest, segment->len());
  }
  // Clamping the divisor to 1 lets an empty segment take part without a division by zero: lengths
  // 9000 and 0 give 9000. Lengths 9000 and 3000 give 3.0, which does not pass a threshold of 3.0.
  const float ratio =
      static_cast<float>(largest) / static_cast<float>(std::max<std::size_t>(smallest, 1));
  return ratio > policy.size_ratio_threshold;  // false for NaN
}

Result<FrozenSegment, HNSWError> run_merge(const FrozenMergeInput& input,
                                           const std::optional<std::filesystem::path>& dir,
                                           const SegmentConfig& config, std::uint64_t merged_id,
                                           const std::atomic<bool>* cancel, bool* saved_file) {
  // Cleared before any work, so every error return below leaves it false.
  if (saved_file != nullptr) *saved_file = false;
  const auto cancelled = [cancel] {
    return cancel != nullptr && cancel->load(std::memory_order_acquire);
  };
  ASSIGN_OR_RETURN(CollectedVectors collected,
                   collect_from_segments(input.segments));
  if (collected.rows.empty()) return make_error(HNSWError::internal("No vectors to merge"));
  ASSIGN_OR_RETURN(MergedIndex merged, build_merged_index(config, collected.rows, collected.slots,
                                                          cancel, collected.row_owners));
  // Catches a cancel raised after the build's last look at the flag, while there is still no file
  // to remove.
  if (cancelled()) return make_error(HNSWError::storage("Build cancelled"));
  FrozenSegment segment(std::move(merged.index), merged_id);
  crash_points::reach("merge.built");

  if (dir.has_value()) {
    // The merged segment counts even when these files cannot be written:
    // the next save of the set writes it from memory.
    const std::filesystem::path path = *dir / segment_file_name(merged_id);
    // The segment is saved before the record that names it, so a crash between the two steps
    // leaves an unrecorded file rather than a record pointing at nothing.
    if (segment_persistence::save(segment, path)) {
      crash_points::reach("merge.segment_saved");
      const auto discard = [&](bool recorded) {
        // Cancelled: the manager is going away and will never swap this
        // merge in, so leave nothing for the next open to replay. The record
        // goes first: a segment file without one is swept by the next save.
        std::error_code ignored;
        if (recorded) std::filesystem::remove(*dir / PENDING_MERGE_FILE, ignored);
        std::filesystem::remove(path, ignored);
        return make_error(HNSWError::storage("Build cancelled"));
      };
      if (cancelled()) return discard(false);
      PendingMergeRecord record;
      record.source_ids = input.source_segment_ids;
      record.total_vectors = input.total_vectors;
      record.merged_segment_id = merged_id;
      const std::string text = serialize_pending_merge(record);
      // A failed write only turns this false; the merge still succeeds, and the segment file still
      // counts as saved below.
      const bool recorded =
          durable_replace(*dir / PENDING_MERGE_FILE,
                          std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                    text.size()))
              .has_value();
      crash_points::reach("merge.record_written");
      if (recorded && cancelled()) return discard(true);
      if (saved_file != nullptr) *saved_file = true;
    }
  }
  return segment;
}

// PendingMergeState

std::unique_ptr<PendingMergeState> PendingMergeState::start(
    FrozenMergeInput input, std::optional<std::filesystem::path> dir, SegmentConfig config,
    std::uint64_t merged_id) {
  // The constructor is private, so `std::make_unique` could not call it.
  std::unique_ptr<PendingMergeState> state(new PendingMergeState());
  state->shared_ = std::make_shared<Shared>();
  // The ids and the directory are copied before the lambda's captures move `input` and `dir` away.
  state->source_segment_ids_ = input.source_segment_ids;
  state->merged_id_ = merged_id;
  state->dir_ = dir;
  try {
    state->thread_ = std::thread(
        [shared = state->shared_, input = std::move(input), dir = std::move(dir),
         config = std::move(config), merged_id]() noexcept {
          try {
            bool saved = false;
            // One processor fewer than the pool has, so writes in the
            // foreground keep a core while a merge builds.
            tbb::task_arena arena(std::max(1, tbb::this_task_arena::max_concurrency() - 1));
            Result<FrozenSegment, HNSWError> merged = arena.execute([&] {
              return run_merge(input, dir, config, merged_id, &shared->cancel, &saved);
            });
            // A merge error is dropped here: `result` stays empty, which `join` returns as none.
            if (merged) {
              shared->result.emplace(std::move(*merged));
              shared->saved_file = saved;
            }
          } catch (...) {
            shared->result.reset();
            shared->saved_file = false;
          }
          // Set last on success and failure alike; the release store pairs with the acquire load
          // in `finished`, making the earlier writes visible to the owner.
          shared->done.store(true, std::memory_order_release);
        });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return state;
}

PendingMergeState::~PendingMergeState() {
  // The flag must go up before the join, or destruction would wait for the whole build. After an
  // earlier `join` the thread is no longer joinable and this has nothing to wait for.
  if (shared_) shared_->cancel.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

bool PendingMergeState::finished() const {
  return shared_->done.load(std::memory_order_acquire);
}

std::optional<FrozenSegment> PendingMergeState::join() {
  if (thread_.joinable()) thread_.join();
  // Moving from an optional leaves it engaged with a moved-from segment, so a second call would
  // not return none.
  return std::move(shared_->result);
}

std::optional<std::filesystem::path> PendingMergeState::saved_in() const {
  // `saved_file` is a plain bool written by the thread, so it is read only once the thread has
  // been joined.
  if (thread_.joinable() || !shared_->saved_file) return std::nullopt;
  return dir_;
}

}  // namespace quorvex::hnsw
