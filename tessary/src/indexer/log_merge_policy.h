// Groups segments into levels of similar size on a log2 scale and proposes
// every level that holds enough segments.
//
// Segments are walked largest `max_doc` first; a segment opens a new level
// when log2 of its live count (counted as at least `min_layer_size`) falls
// strictly more than `level_log_size` below the key of the level it would
// join. Segments above `max_docs_before_merge` live documents never merge.
//
// Immutable after construction; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tessary/src/indexer/merge_policy.h"

namespace tessary::indexer {

class LogMergePolicy final : public MergePolicy {
 public:
  LogMergePolicy() = default;

  [[nodiscard]] std::string fmt() const override;
  [[nodiscard]] std::vector<MergeCandidate> compute_merge_candidates(
      const std::vector<SegmentMeta>& segments) const override;

  std::size_t min_num_segments = 8;
  std::size_t max_docs_before_merge = 10'000'000;
  std::uint32_t min_layer_size = 10'000;
  double level_log_size = 0.75;
  float del_docs_ratio_before_merge = 1.0F;

 private:
  [[nodiscard]] double clip_min_size(std::uint32_t num_docs) const;
  [[nodiscard]] bool has_segment_above_deletes_threshold(const std::vector<const SegmentMeta*>& level) const;
};

// deleted / max_doc in f32; 0 for an empty segment.
[[nodiscard]] float deletes_ratio(const SegmentMeta& segment);

}  // namespace tessary::indexer
