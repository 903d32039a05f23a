// When frozen segments are worth merging, and what a merge reports.
//
// Plain data, copied freely; safe to share between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace quorvex::hnsw {

// Settings that travel with the merge policy.
struct MergeConfig {
  std::size_t min_coverage = 2;
  std::optional<std::size_t> fast_ef;
  bool parallel_join_set = true;

  friend bool operator==(const MergeConfig&, const MergeConfig&) = default;
};

// Thresholds of the background merge trigger.
struct MergePolicy {
  std::size_t min_segments = 2;
  std::size_t max_segments = 8;
  std::size_t min_vectors = 1000;
  float size_ratio_threshold = 4.0f;
  MergeConfig merge_config;
  bool enabled = true;

  friend bool operator==(const MergePolicy&, const MergePolicy&) = default;
};

// What the last synchronous merge did.
struct MergeStats {
  std::size_t vectors_merged = 0;
  std::size_t segments_merged = 0;
  std::size_t join_set_size = 0;
  std::chrono::nanoseconds join_set_duration{0};
  std::chrono::nanoseconds join_set_insert_duration{0};
  std::chrono::nanoseconds remaining_insert_duration{0};
  std::chrono::nanoseconds total_duration{0};
  std::size_t fast_path_inserts = 0;
  std::size_t fallback_inserts = 0;
};

}  // namespace quorvex::hnsw
