#include "src/vector/hnsw/segment_manager.h"

#include <utility>

#include "src/common/invariant.h"
#include "src/vector/hnsw/parallel_build.h"
#include "src/vector/hnsw/reorder.h"

namespace quorvex::hnsw {

namespace {

void check_slot_count(std::size_t vectors, std::size_t slots) {
  check_invariant(vectors == slots, "Segment build needs one slot per vector");
}

void write_slots(NodeStorage& storage, std::span<const std::uint32_t> slots) {
  const std::size_t n = std::min(slots.size(), storage.len());
  for (std::size_t i = 0; i < n; ++i) storage.set_slot(static_cast<std::uint32_t>(i), slots[i]);
}

}  // namespace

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
  ASSIGN_OR_RETURN(MutableSegment segment, new_mutable_segment(config));
  return SegmentManager(std::move(config), std::move(policy), std::move(segment));
}

Result<SegmentManager, HNSWError> SegmentManager::build_parallel_with_slots_from_refs(
    SegmentConfig config, std::span<const std::span<const float>> vectors,
    std::span<const std::uint32_t> slots) {
  check_slot_count(vectors.size(), slots.size());
  ASSIGN_OR_RETURN(HNSWIndex index,
                   build_parallel_from_refs(config.dimensions, config.params, config.distance_fn,
                                            config.quantization, vectors));
  MutableSegment segment =
      MutableSegment::from_index(std::move(index), std::vector<std::uint32_t>(slots.begin(), slots.end()));
  return SegmentManager(std::move(config), MergePolicy{}, std::move(segment));
}

Result<std::uint32_t, HNSWError> SegmentManager::insert_into_published_mutable(
    std::span<const float> vector, std::uint32_t slot) {
  TRY(ensure_mutable_insert_capacity());
  return published_.insert_mutable_with_slot(vector, slot);
}

Result<void, HNSWError> SegmentManager::ensure_mutable_insert_capacity() {
  if (!published_.mutable_is_full()) return {};
  return freeze_mutable();
}

Result<void, HNSWError> SegmentManager::insert_batch_parallel_from_refs(
    std::span<const std::span<const float>> vectors, std::span<const std::uint32_t> slots) {
  check_slot_count(vectors.size(), slots.size());
  ASSIGN_OR_RETURN(HNSWIndex index,
                   build_parallel_from_refs(config_.dimensions, config_.params,
                                            config_.distance_fn, config_.quantization, vectors));
  // An SQ8 graph still holding its vectors in the training buffer would lose
  // them when saved; train it before anyone can see it.
  index.storage().flush_sq8_training();
  write_slots(index.storage(), slots);
  const std::uint64_t id = next_segment_id_++;
  publish_frozen_segment(std::make_shared<const FrozenSegment>(std::move(index), id));
  (void)complete_pending_merge(false);
  try_start_background_merge();
  return {};
}

Result<void, HNSWError> SegmentManager::freeze_mutable() {
  ASSIGN_OR_RETURN(MutableSegment replacement, new_mutable_segment(config_));
  generation_ += 1;
  ASSIGN_OR_RETURN(const std::optional<FrozenSegmentPtr> frozen,
                   published_.rollover_mutable(std::move(replacement), generation_,
                                               next_segment_id_));
  if (frozen.has_value()) {
    next_segment_id_ += 1;
    publish_frozen_segment(*frozen);
  }
  (void)complete_pending_merge(false);
  try_start_background_merge();
  return {};
}

Result<void, HNSWError> SegmentManager::flush() {
  if (mutable_len() == 0) return {};
  return freeze_mutable();
}

void SegmentManager::publish_frozen_segment(FrozenSegmentPtr segment) {
  generation_ += 1;
  published_.publish_frozen_segment(std::move(segment), generation_);
}

Result<OptimizationStats, HNSWError> SegmentManager::optimize() {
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
  if (read_view()->frozen_count() < 2) return std::optional<MergeStats>();

  generation_ += 1;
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
  const std::size_t n = collected->vectors.size();
  if (n == 0) {
    restore();
    return std::optional<MergeStats>();
  }
  const std::vector<std::span<const float>> refs(collected->vectors.begin(),
                                                 collected->vectors.end());
  Result<MergedIndex, HNSWError> merged = build_merged_index(config_, refs, collected->slots);
  if (!merged) {
    restore();
    return make_error(std::move(merged).error());
  }
  if (merged->index.is_empty()) {
    restore();
    return std::optional<MergeStats>();
  }
  const std::size_t segments_merged = taken.size();
  const std::uint64_t id = next_segment_id_++;
  publish_frozen_segment(std::make_shared<const FrozenSegment>(std::move(merged->index), id));

  MergeStats merge_stats;
  merge_stats.vectors_merged = n;
  merge_stats.segments_merged = segments_merged;
  merge_stats.fast_path_inserts = n;
  merge_stats.join_set_insert_duration = merged->build_time;
  merge_stats.total_duration = merged->build_time;
  last_merge_stats_ = merge_stats;
  return std::optional<MergeStats>(merge_stats);
}

PublishedFrozenSnapshot SegmentManager::published_frozen_snapshot() const {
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

Result<CollectedVectors, HNSWError> SegmentManager::collect_from_segments(
    const FrozenList& segments) {
  CollectedVectors out;
  std::size_t total = 0;
  for (const FrozenSegmentPtr& segment : segments) total += segment->len();
  out.vectors.reserve(total);
  out.slots.reserve(total);
  for (const FrozenSegmentPtr& segment : segments) {
    const NodeStorage& storage = segment->index().storage();
    const auto n = static_cast<std::uint32_t>(storage.len());
    for (std::uint32_t node = 0; node < n; ++node) {
      std::optional<std::vector<float>> vector = storage.get_dequantized(node);
      if (!vector.has_value()) return make_error(HNSWError(HNSWError::VectorNotFound{node}));
      out.vectors.push_back(std::move(*vector));
      out.slots.push_back(storage.slot(node));
    }
  }
  return out;
}

Result<MergedIndex, HNSWError> SegmentManager::build_merged_index(
    const SegmentConfig& config, std::span<const std::span<const float>> vectors,
    std::span<const std::uint32_t> slots, const std::atomic<bool>* cancel) {
  check_slot_count(vectors.size(), slots.size());
  const auto start = std::chrono::steady_clock::now();
  ASSIGN_OR_RETURN(HNSWIndex index,
                   build_parallel_from_refs(config.dimensions, config.params, config.distance_fn,
                                            config.quantization, vectors, cancel));
  // Reordering refuses (and saving loses) an SQ8 graph whose vectors still
  // sit in the training buffer.
  index.storage().flush_sq8_training();
  write_slots(index.storage(), slots);
  if (!index.is_empty()) (void)optimize_cache_locality(index);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return MergedIndex{std::move(index),
                     std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)};
}

}  // namespace quorvex::hnsw
