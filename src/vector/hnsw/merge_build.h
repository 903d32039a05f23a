// The merge of frozen segments into one graph, as a full optimize and the
// background merge both run it: collect every vector with its record slot,
// then build one cache-ordered graph over them.
//
// Pure functions over immutable segments; any thread may call them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "src/common/result.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/published_view.h"
#include "src/vector/hnsw/segment.h"

namespace quorvex::hnsw {

// The vectors and record slots of frozen segments, in list order and node
// order within a segment; rows[i] stands for slots[i]. When every segment
// reads external rows, rows[i] is the source's row itself and row_owners
// keep those rows alive; otherwise the rows are copies held in `vectors`
// (moving the struct keeps them where they are) and row_owners is empty.
struct CollectedVectors {
  std::vector<std::vector<float>> vectors;
  std::vector<std::span<const float>> rows;
  std::vector<std::shared_ptr<const void>> row_owners;
  std::vector<std::uint32_t> slots;
};

// A merged graph (node i holding slots[i] in its record) and its build time.
struct MergedIndex {
  HNSWIndex index;
  std::chrono::nanoseconds build_time{0};
};

// Writes slots[i] into node i's record, for the nodes the storage holds.
void write_slots(NodeStorage& storage, std::span<const std::uint32_t> slots);

// Vectors and stored slots of `segments`, in list order and node order;
// SQ8 segments hand over dequantized vectors. A node whose vector cannot
// be produced gives VectorNotFound rather than silently dropping its
// record from the merge.
[[nodiscard]] Result<CollectedVectors, HNSWError> collect_from_segments(
    const FrozenList& segments);
// Builds the merged graph in parallel with the config's dimensions,
// parameters, metric and quantization, trains a pending SQ8 storage,
// writes slots[i] into node i and reorders a non-empty graph (a reorder
// error is ignored). Precondition: slots.size() == vectors.size().
// `cancel`, when given, stops the build between chunks ("Build cancelled").
// With `row_owners` a float graph keeps `vectors` as its external rows,
// held alive by those owners.
[[nodiscard]] Result<MergedIndex, HNSWError> build_merged_index(
    const SegmentConfig& config, std::span<const std::span<const float>> vectors,
    std::span<const std::uint32_t> slots, const std::atomic<bool>* cancel = nullptr,
    std::span<const std::shared_ptr<const void>> row_owners = {});

}  // namespace quorvex::hnsw
