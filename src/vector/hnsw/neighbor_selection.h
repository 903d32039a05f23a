// The neighbour-selection heuristic of graph insertion: the public
// selections declared in insert.h, and the re-selection of one full list
// after a new link that the insert and the planned insert share.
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
#include <optional>
#include <span>
#include <vector>

#include "src/vector/hnsw/insert.h"

namespace quorvex::hnsw {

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
