// Graph insertion into one HNSW graph: the level draw, the descent from the
// entry point, the per-level neighbour search with ef_construction, the
// neighbour-selection heuristic with back-fill, two-way linking with pruning
// of full lists, the entry-point update, and the serial bulk insert.
//
// Thread safety: every function that takes a mutable `HNSWIndex` needs the
// caller to own it exclusively (a mutable segment's write lock, or an index
// nobody else sees). `batch_insert` spreads only its validation over the
// process-wide pool (isolated, so the caller may hold a lock). The const
// functions may run concurrently on an index nobody writes.
//
// Node ids and the caller's slot list must stay aligned: see `InsertFailure`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/insert_plan_share.h"
#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/neighbor_selection.h"
#include "src/vector/hnsw/pending_distances.h"

namespace quorvex::hnsw {

// The level formula shared by insertion and the parallel build: advances
// `state` once (state·6364136223846793005 + 1, wrapping), u = f32(state>>32)
// · 2^-32, x = −ln(u)·ml in f32, a saturating u8 cast (u = 0 gives 255), then
// min(·, max_level − 1). Precondition: max_level > 0.
[[nodiscard]] std::uint8_t draw_level(std::uint64_t& state, float ml, std::uint8_t max_level);

// Draws the level of the next node and advances the index's rng_state.
std::uint8_t random_level(HNSWIndex& index);

// Length must equal the graph's dimension count (DimensionMismatch), every
// component must be finite (InvalidVector).
[[nodiscard]] Result<void, HNSWError> validate_insert_vector(const HNSWIndex& index,
                                                             std::span<const float> vector);

// Why an insert failed, and whether the node stayed in the graph.
struct InsertFailure {
  InsertFailure(HNSWError e) : error(std::move(e)) {}  // NOLINT: converts like HNSWError
  InsertFailure(HNSWError e, std::uint32_t node) : error(std::move(e)), kept_node(node) {}

  HNSWError error;
  // Set when the failure came after links were written: the node stays (its
  // vector and the links written so far are valid) and the caller must
  // still record a slot for it so node ids and slots stay aligned. When
  // unset, no node was left behind and rng_state is as before the call.
  std::optional<std::uint32_t> kept_node;
};

// Inserts one vector: validation, node creation, linking on every level of
// the node, entry-point update. Returns the new node id. The node's slot
// field holds its own id. A failure before any link is written leaves the
// index exactly as it was (node count, SQ8 training buffer, rng_state).
[[nodiscard]] Result<std::uint32_t, InsertFailure> insert(HNSWIndex& index,
                                                          std::span<const float> vector);

// One insert worked out without changing the graph: the node's id and
// level, and for each of its levels (index = level) its own list and the
// new list of every neighbour whose list the back link changes. Valid for
// the graph state it records (node count, rng_state, entry point).
struct InsertPlan {
  // A neighbour's new list; `kept` > 0 when the heuristic re-selected it
  // and kept its first `kept` ids.
  struct NeighborList {
    std::uint32_t node = 0;
    std::vector<std::uint32_t> ids;
    std::size_t kept = 0;
  };
  struct LevelLinks {
    std::vector<std::uint32_t> selected;
    std::vector<NeighborList> neighbor_lists;
  };
  std::uint32_t node = 0;
  std::uint8_t level = 0;
  std::uint64_t rng_before = 0;
  std::optional<std::uint32_t> entry_before;
  std::vector<LevelLinks> levels;
};

// The read-only half of `insert`: validation, the level draw on a copy of
// rng_state, the descent, each level's search and selection, and the
// re-selection of every list the back links would overfill, measured with
// the vector as the node it will become. Runs
// under a shared lock beside searches. None for graphs whose store step could change other nodes' data
// (SQ8, which may train) or cannot grow (mapped records): those insert
// through `insert`. With `share`, the re-selections are offered to a thread
// that calls `share->help()` meanwhile (the graph must stay unchanged until
// this returns); the plan is the same either way. `share` is closed when
// this returns.
[[nodiscard]] Result<std::optional<InsertPlan>, HNSWError> plan_insert(
    const HNSWIndex& index, std::span<const float> vector, InsertPlanShare* share = nullptr);

// Writes a plan: the node as `store_and_create_node` makes it, then the
// lists, then the entry-point update, leaving the graph `insert` would have
// left (same ids, levels, lists, entry point and rng_state). A plan made for
// another state of the graph is ignored and the vector goes through
// `insert`. Failures as `insert`'s.
[[nodiscard]] Result<std::uint32_t, InsertFailure> apply_insert_plan(HNSWIndex& index,
                                                                     std::span<const float> vector,
                                                                     const InsertPlan& plan);

// Allocates the record, draws the level, stores the vector (failure →
// Storage with the storage's message), writes slot = id and the level, and
// gives the node its upper lists. Returns (node id, level).
[[nodiscard]] Result<std::pair<std::uint32_t, std::uint8_t>, HNSWError> store_and_create_node(
    HNSWIndex& index, std::span<const float> vector);

// Descent and linking of a node that already has its record. Precondition:
// the index has an entry point.
[[nodiscard]] Result<void, HNSWError> insert_into_graph(HNSWIndex& index, std::uint32_t node,
                                                        std::span<const float> vector,
                                                        std::uint8_t level);

// The entry point moves to `node` only when its own level is strictly lower.
// No entry point: Internal("Entry point should exist after first insert").
[[nodiscard]] Result<void, HNSWError> maybe_update_entry_point(HNSWIndex& index,
                                                               std::uint32_t node,
                                                               std::uint8_t level);

// The node's list at `level` becomes `selected`; each selected neighbour gets
// a back link, its list re-selected around its own (dequantized) vector when
// that would exceed m_for_level.
[[nodiscard]] Result<void, HNSWError> reconcile_node_neighbors(
    HNSWIndex& index, std::uint32_t node, std::uint8_t level,
    std::span<const std::uint32_t> selected);

// Serial bulk insert. Validation runs on the pool (first failure wins,
// nothing allocated before it succeeds); a first pass creates every node in
// input order, a second links them with the entry point held fixed; then the
// earliest node of the highest drawn level becomes the entry point if it is
// above the current one. Pruning of a neighbour's over-full list is best
// effort: on failure the list is cut to its capacity. Returns the node ids in
// input order.
[[nodiscard]] Result<std::vector<std::uint32_t>, HNSWError> batch_insert(
    HNSWIndex& index, std::span<const std::vector<float>> vectors);

// Test seam: called by `insert` at the named points; a returned error is
// treated as a failure at that point. Per thread; pass nullptr to remove.
enum class InsertStage { NodeCreated, Linking };
using InsertFaultHook = std::optional<HNSWError> (*)(InsertStage stage, void* context);
void set_insert_fault_hook_for_testing(InsertFaultHook hook, void* context);

}  // namespace quorvex::hnsw
