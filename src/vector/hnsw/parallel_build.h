// Parallel build of one complete HNSW graph from a whole list of vectors.
//
// `build_parallel_from_refs` draws every level first (node i gets the
// (i+1)-th draw of the seed, as serial inserts would), inserts nodes 0–511
// one after another, the rest concurrently on the process-wide oneTBB pool
// with one spin lock per node and list, lets lists overflow up to 32·m ids
// (level 0) or 8·m (above) while marking the overflowing nodes, prunes every
// marked node at the end, and copies the graph into an `HNSWIndex`. With SQ8
// and quantized construction both requested it uses the serial
// `batch_insert` instead. Either way an SQ8 graph is trained on what it
// holds before it is returned, even below 256 vectors.
//
// Ownership: the input vectors are borrowed for the call only, unless a
// rows owner makes them the graph's external rows. The result owns its
// storage. Distances during the build use the input floats.
//
// Thread safety: call from any thread; the parallel regions run isolated
// (`this_task_arena::isolate`), so callers may hold a lock. Each pool thread
// keeps its own `BUILD_BUFFERS`, looked up once per inserted node and passed
// down from there.
//
// Errors: InvalidParams (parameters, SQ8 with a metric other than L2),
// DimensionMismatch or InvalidVector for the first bad vector in input order
// (before any node exists), InvalidBatchSize when there are 2^32 − 1 vectors
// or more, Storage when the link tables cannot be allocated, a vector cannot
// be stored, or the optional cancel flag was raised ("Build cancelled").
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "src/common/result.h"
#include "src/distance/metric.h"
#include "src/vector/hnsw/build_links.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/types.h"

namespace quorvex::hnsw {

// The per-thread scratch of the build searches (parallel_build.cpp).
struct BuildBuffers;

// Builds below this many nodes run entirely serially.
inline constexpr std::size_t SERIAL_BUILD_PREFIX = 512;

class ParallelBuilder {
 public:
  // Validates the parameters like `HNSWIndex::create`. Nothing is allocated.
  [[nodiscard]] static Result<ParallelBuilder, HNSWError> create(std::size_t dimensions,
                                                                 const HNSWParams& params,
                                                                 Metric metric,
                                                                 bool use_quantization);

  // The whole construction over `vectors` (node i = vectors[i]), which must
  // outlive `into_index`. `cancel`, when given, is checked between chunks of
  // the parallel phase and of the pruning.
  [[nodiscard]] Result<void, HNSWError> build(std::span<const std::span<const float>> vectors,
                                              const std::atomic<bool>* cancel = nullptr);

  // Copies the graph into ordinary node storage; the index continues the
  // level sequence (rng_state = seed advanced n draws). With `rows_owner`
  // a float graph keeps the input rows themselves as external rows
  // (`NodeStorage::use_external_rows`), so the input must lie in memory
  // that owner keeps alive; SQ8 ignores it.
  [[nodiscard]] Result<HNSWIndex, HNSWError> into_index(
      std::shared_ptr<const void> rows_owner = nullptr) &&;

  // Number of nodes that went through the parallel phase (for tests).
  [[nodiscard]] std::size_t parallel_inserted() const { return parallel_inserted_; }
  [[nodiscard]] std::span<const std::uint8_t> levels() const { return levels_; }

  ParallelBuilder(ParallelBuilder&&) noexcept;
  ParallelBuilder& operator=(ParallelBuilder&&) noexcept;
  ~ParallelBuilder();

 private:
  ParallelBuilder(std::size_t dimensions, const HNSWParams& params, Metric metric,
                  bool use_quantization);

  static constexpr std::uint32_t NO_ENTRY = 0xFFFFFFFFu;

  // Sets `rows_`, copying the input into `packed_` unless its rows already
  // lie in one array. Storage error when the copy cannot be allocated.
  [[nodiscard]] Result<void, HNSWError> place_rows();
  [[nodiscard]] Result<void, HNSWError> allocate_all_nodes();
  // `into_index`'s copy for float storage: allocates every node, then the
  // pool writes the records (vector, slot, level, level-0 list) a range of
  // nodes each; the upper lists follow in node order.
  [[nodiscard]] Result<void, HNSWError> fill_in_parallel(NodeStorage& storage) const;
  // What `into_index` stores as node i's vector: the input row itself when
  // the storage keeps external rows (the packed copy dies with the
  // builder), else the row the build measured.
  std::span<const float> stored_vector(const NodeStorage& storage, std::uint32_t node) const {
    return storage.has_external_rows() ? vectors_[node] : vector_of(node);
  }
  std::uint8_t random_level();
  [[nodiscard]] Result<void, HNSWError> insert_sequential(std::uint32_t node);
  [[nodiscard]] Result<void, HNSWError> insert_parallel(std::uint32_t node);
  [[nodiscard]] Result<void, HNSWError> insert_into_graph(std::uint32_t node, std::uint8_t level,
                                            bool ready_filter);
  void connect_with_locks(std::uint32_t node, std::uint8_t level,
                          std::span<const std::uint32_t> selected, std::size_t m_max,
                          BuildBuffers& buf);
  // Leaves the hits, nearest first, in buf.hits.
  void search_layer_with_distances(std::span<const float> query, float query_norm,
                                   std::span<const std::uint32_t> entry_points, std::size_t ef,
                                   std::uint8_t level, bool ready_filter, BuildBuffers& buf) const;
  std::vector<std::uint32_t> select_neighbors_heuristic_with_distances(
      std::span<const LayerHit> candidates, std::size_t m, BuildBuffers& buf) const;
  std::vector<std::uint32_t> select_neighbors_heuristic(std::span<const std::uint32_t> ids,
                                                        std::size_t m,
                                                        std::span<const float> query,
                                                        float query_norm, BuildBuffers& buf) const;
  void prune_all_overflows(const std::atomic<bool>* cancel);
  void maybe_update_entry_point(std::uint32_t node, std::uint8_t level);
  storage::LinkArea area(std::uint32_t node, std::size_t level) const {
    return level == 0 ? level0_.area(node) : upper_.area(node, level);
  }

  std::span<const float> vector_of(std::uint32_t node) const {
    return {rows_ + static_cast<std::size_t>(node) * dimensions_, dimensions_};
  }
  // √(v·v) of the node's vector, the norm every Cosine distance divides by.
  float norm_of(std::uint32_t node) const {
    return norms_.empty() ? std::sqrt(distance::dot_product(vector_of(node), vector_of(node)))
                          : norms_[node];
  }
  // The comparison distance from `query` (norm √(q·q), used by Cosine) to
  // a node, and between two nodes.
  float distance_cmp_precomputed(std::span<const float> query, float query_norm,
                                 std::uint32_t node) const;
  float distance_between_cmp(std::uint32_t a, std::uint32_t b) const;
  // `distance_cmp_precomputed` of each of `nodes`, into out[0 … size−1],
  // bit for bit, measured together (the kernels' rows forms).
  void measure(std::span<const float> query, float query_norm,
               std::span<const std::uint32_t> nodes, float* out, BuildBuffers& buf) const;
  // `measure` for long lists of rows that are probably not cached: the rows
  // a group or two ahead are requested while one group is measured.
  void measure_uncached(std::span<const float> query, float query_norm,
                        std::span<const std::uint32_t> nodes, float* out, BuildBuffers& buf) const;
  // Asks the memory system for a node's vector; no effect on state.
  void prefetch_row(std::uint32_t node) const;

  std::size_t dimensions_;
  std::vector<std::span<const float>> vectors_;
  // Node i's vector at rows_ + i·dimensions: the input itself when its rows
  // lie so, else `packed_`, a copy made by `build`. Every distance of the
  // build then finds its row by arithmetic, and the copy keeps the rows
  // together on pages the TLB covers, where records of their own would be
  // spread over the heap.
  const float* rows_ = nullptr;
  storage::LinkArray<float> packed_;
  // √(v·v) per node under Cosine (computed once by `build`); else empty.
  std::vector<float> norms_;
  storage::Level0Storage level0_;
  storage::UpperLevelStorage upper_;
  std::vector<std::uint8_t> levels_;
  storage::AtomicBitVec ready_bitmap_;
  storage::AtomicBitVec needs_pruning_;
  std::atomic<std::uint32_t> entry_point_{NO_ENTRY};
  HNSWParams params_;
  Metric distance_fn_;
  std::uint64_t rng_state_;
  bool use_quantization_;
  std::size_t parallel_inserted_ = 0;
};

// Builds one graph from borrowed vectors; see the file comment. With
// `rows_owner` a float graph reads its vectors from the input rows, which
// that owner must keep alive (see `ParallelBuilder::into_index`).
[[nodiscard]] Result<HNSWIndex, HNSWError> build_parallel_from_refs(
    std::size_t dimensions, const HNSWParams& params, Metric metric, bool use_sq8,
    std::span<const std::span<const float>> vectors, const std::atomic<bool>* cancel = nullptr,
    std::shared_ptr<const void> rows_owner = nullptr);

}  // namespace quorvex::hnsw
