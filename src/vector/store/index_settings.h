// `IndexSettings`: the parameters of a store's vector index and of its
// searches: the graph's m and ef values, the metric, SQ8 quantization with
// rescoring and oversampling, the segment capacity, the memory limit and the
// tombstone share at which a flush compacts first.
//
// Concurrency. The values a caller may change on a shared store (ef_search,
// rescore, oversample) and those read by searches are atomic: any thread may
// read them while another sets one, and no lock guards them. The metric, the
// segment capacity and the memory limit are set before the store is shared
// (open, build, persist, the multi-vector constructor) and only read after.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "src/distance/metric.h"
#include "src/vector/hnsw/segment_manager.h"
#include "src/vector/store/store_types.h"

namespace quorvex::store {

class IndexSettings {
 public:
  explicit IndexSettings(const StoreSettings& settings);
  IndexSettings(const IndexSettings&) = delete;
  IndexSettings& operator=(const IndexSettings&) = delete;

  [[nodiscard]] float oversample() const;
  void set_oversample(float oversample);
  // The deleted share of slots above which a flush compacts first.
  [[nodiscard]] float auto_compact_threshold() const;
  // The configuration of a new segment manager over vectors of `dimensions` values.
  [[nodiscard]] hnsw::SegmentConfig segment_config(std::size_t dimensions) const;

  std::atomic<bool> quantization;
  std::atomic<std::size_t> m;
  std::atomic<std::size_t> ef_construction;
  std::atomic<std::size_t> ef_search;
  std::atomic<bool> rescore;
  Metric metric;
  std::optional<std::size_t> segment_capacity;
  std::optional<std::size_t> max_memory_bytes;

 private:
  std::atomic<std::uint32_t> oversample_bits_;
  std::atomic<std::uint32_t> auto_compact_threshold_bits_;
};

}  // namespace quorvex::store
