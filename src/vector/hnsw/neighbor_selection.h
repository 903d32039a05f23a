// The neighbour-selection heuristic of graph insertion: the selections the
// insert, the planned insert and the parallel build call, and the
// re-selection of one full list after a new link that the insert and the
// planned insert share.
//
// A level-0 list the heuristic selected is written with its kept count
// (`NodeStorage::set_selected_neighbors`); the next re-selection of that list
// starts from it and decides again only what its new link can change, with
// the result the full heuristic gives, id for id.
//
// Thread safety: the functions only read the graph and may run concurrently
// on a graph nobody writes; each thread has its own scratch buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "src/common/result.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/pending_distances.h"

namespace quorvex::hnsw {

// Whether a kept neighbour at comparison distance `d_cs` from a candidate
// prunes the candidate, whose distance to the list's owner is `d_c`: when it
// is strictly closer, and, under a metric whose distance 0 means the same
// point (L2, Cosine), also when the candidate and the neighbour are both
// copies of the owner's vector. Copies never prune one another by distance
// alone, so the list of a vector many records share would fill with its
// copies, no link to any other vector would enter it, and the records near
// it would be unreachable from there.
// Two vectors are copies at a comparison distance up to 0 under L2 (exact
// there) or a few rounding steps of the quotient under Cosine; no distance
// tells copies under inner product.
[[nodiscard]] inline bool prunes(float d_cs, float d_c, Metric metric) {
  if (d_cs < d_c) return true;
  if (metric == Metric::InnerProduct) return false;
  const float copies = metric == Metric::Cosine ? 4 * std::numeric_limits<float>::epsilon() : 0.0f;
  return d_cs <= copies && d_c <= copies;
}

// A node an insert plan is measured with before it exists: the id it will
// get, the caller's floats and the Cosine norm its record will keep. Read
// by the float-storage heuristics only. `distances`, when set, holds what
// the plan's searches measured from the node; the heuristics read a pair
// there before measuring it.
struct PendingNode {
  std::uint32_t id = 0;
  std::span<const float> vector;
  float cosine_norm = 0.0f;
  const PendingDistances* distances = nullptr;
};

// Dominance heuristic over candidates in ascending distance: keeps a
// candidate unless an already selected node prunes it (`prunes`: strictly
// closer to it than its distance to the query, or both copies of the
// query), then back-fills with the dominated ones in order. At most m
// candidates are returned unchanged; more give exactly m.
[[nodiscard]] Result<std::vector<std::uint32_t>, HNSWError>
select_neighbors_heuristic_with_distances(const HNSWIndex& index,
                                          std::span<const LayerHit> candidates, std::size_t m,
                                          const PendingNode* pending = nullptr);

// The heuristic over bare ids ranked by their distance to `query` (NaN last).
[[nodiscard]] Result<std::vector<std::uint32_t>, HNSWError> select_neighbors_heuristic(
    const HNSWIndex& index, std::span<const std::uint32_t> ids, std::size_t m,
    std::span<const float> query, const PendingNode* pending = nullptr);

// Comparison distance between two nodes (SQ8: from a's dequantized vector,
// by code distance when trained). Missing vectors give VectorNotFound.
[[nodiscard]] Result<float, HNSWError> distance_between_cmp(const HNSWIndex& index,
                                                            std::uint32_t a, std::uint32_t b);

// The heuristic's result: the kept candidates in ranking order, then the
// back-fill. `kept` counts the former; 0 when the list must not be
// remembered (its ranking had a tie or a NaN, which the sort may order
// another way next time).
struct Selection {
  std::vector<std::uint32_t> ids;
  std::size_t kept = 0;
};

// The heuristic over `ids` ranked by their comparison distance to `owner`,
// on float storage (not SQ8), returning at most m ids. With `prior_kept` > 0
// the last id is a new link and the others are a list as the heuristic last
// wrote it with that kept count: only what the new link can change is
// measured again. `pending` as for `select_neighbors_heuristic`.
// `owner_node` names the node whose vector `owner` is, when it is one: its
// distance to a pending node last in `ids` may be known already.
[[nodiscard]] Selection reselect_float_list(const HNSWIndex& index,
                                            std::span<const std::uint32_t> ids, std::size_t m,
                                            std::span<const float> owner,
                                            const PendingNode* pending, std::size_t prior_kept,
                                            std::optional<std::uint32_t> owner_node = std::nullopt);

// √(v·v) through the dot kernel: the norm a Cosine distance divides by for
// a vector whose graph keeps no norms.
[[nodiscard]] float cosine_vector_norm(std::span<const float> v);

}  // namespace quorvex::hnsw
