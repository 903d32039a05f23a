#include "tessary/src/indexer/log_merge_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "src/common/debug_format.h"

namespace tessary::indexer {

namespace {

// Debug form of a float: integral values keep a ".0".
template <class F>
std::string debug_float(F value, std::string text) {
  if (std::isfinite(value) && value == std::trunc(value)) text += ".0";
  return text;
}

}  // namespace

float deletes_ratio(const SegmentMeta& segment) {
  if (segment.max_doc() == 0) return 0.0F;
  return static_cast<float>(segment.num_deleted_docs()) / static_cast<float>(segment.max_doc());
}

std::string LogMergePolicy::fmt() const {
  return fmt::format(
      "LogMergePolicy {{ min_num_segments: {}, max_docs_before_merge: {}, min_layer_size: {}, level_log_size: {}, "
      "del_docs_ratio_before_merge: {} }}",
      min_num_segments, max_docs_before_merge, min_layer_size,
      debug_float(level_log_size, quorvex::format_f64(level_log_size)),
      debug_float(del_docs_ratio_before_merge, quorvex::format_f32(del_docs_ratio_before_merge)));
}

double LogMergePolicy::clip_min_size(std::uint32_t num_docs) const {
  return std::log2(static_cast<double>(std::max(min_layer_size, num_docs)));
}

bool LogMergePolicy::has_segment_above_deletes_threshold(const std::vector<const SegmentMeta*>& level) const {
  return std::any_of(level.begin(), level.end(),
                     [&](const SegmentMeta* s) { return deletes_ratio(*s) > del_docs_ratio_before_merge; });
}

std::vector<MergeCandidate> LogMergePolicy::compute_merge_candidates(const std::vector<SegmentMeta>& segments) const {
  std::vector<const SegmentMeta*> sorted;
  for (const SegmentMeta& s : segments) {
    if (s.num_docs() <= max_docs_before_merge) sorted.push_back(&s);
  }
  if (sorted.empty()) return {};
  // By max_doc, not by live count: levels follow the walk even where
  // deletions make the live counts disagree with this order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SegmentMeta* a, const SegmentMeta* b) { return a->max_doc() > b->max_doc(); });

  // A level's key is the log size of the segment that opened it; the first
  // segment always opens one (every finite size is below the start value).
  std::vector<std::vector<const SegmentMeta*>> levels;
  double current = std::numeric_limits<double>::max();
  for (const SegmentMeta* s : sorted) {
    const double log_size = clip_min_size(s->num_docs());
    if (log_size < current - level_log_size) {
      current = log_size;
      levels.emplace_back();
    }
    levels.back().push_back(s);
  }

  std::vector<MergeCandidate> candidates;
  for (const auto& level : levels) {
    if (level.size() >= min_num_segments || has_segment_above_deletes_threshold(level)) {
      MergeCandidate candidate;
      for (const SegmentMeta* s : level) candidate.segment_ids.push_back(s->id());
      candidates.push_back(std::move(candidate));
    }
  }
  return candidates;
}

}  // namespace tessary::indexer
