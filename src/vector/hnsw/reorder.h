// Cache-locality reordering of one HNSW graph.
//
// `optimize_cache_locality` renumbers the nodes in breadth-first order of the
// level-0 graph from the entry point (nodes the walk does not reach follow in
// ascending old id), so that nodes a search meets together lie together in
// memory. Records, level-0 and upper links, norms, SQ8 code sums and the
// entry point are rewritten for the new ids; each record keeps its slot, so
// search results (slots and distances) are unchanged up to ties. The node
// rewrite itself is `NodeStorage::reorder_bfs` / `NodeStorage::apply_reorder`
// (defined in reorder.cpp).
//
// Thread safety: needs exclusive access to the index.
//
// Errors, each leaving the index exactly as it was: EmptyIndex without an
// entry point; Storage for an SQ8 graph that still holds its vectors in the
// training buffer (the buffer is indexed by node id and would not follow the
// new ids), and for a failed allocation of the new record area ("Invalid
// layout for reorder: {}", "Allocation failed for reorder: {} bytes").
// Upper links mapped from a segment file are a broken precondition
// (InvariantViolation "Cannot take ownership of mmap-backed upper
// neighbors").
#pragma once

#include <cstdint>
#include <vector>

#include "src/common/result.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index.h"

namespace quorvex::hnsw {

// Returns old_to_new: old_to_new[old id] is the node's new id. An index
// without nodes gives an empty list. Afterwards the entry point is node 0.
[[nodiscard]] Result<std::vector<std::uint32_t>, HNSWError> optimize_cache_locality(
    HNSWIndex& index);

}  // namespace quorvex::hnsw
