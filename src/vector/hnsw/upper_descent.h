// The greedy descent of a search through the upper levels, as its own walk.
//
// On a level above 0 a search keeps one node: the layer search with a beam
// of one. That search admits a listed node only when its distance is
// strictly below the held one's (distance alone, in the candidate order) and
// then expands the node it admitted last; it stops when an expansion admits
// nothing. `walk_upper_level` makes exactly those moves with no heaps and no
// result set: it holds the best node, measures the unvisited links of the
// node it stands on in stored order, takes each strictly nearer one as it
// comes, and moves while the best changed. The same distances (the same
// kernels, rows in the same groups) and the same comparison give the same
// node on every level.
//
// The visited marks of one descent are kept from one level to the next: a
// node measured on a higher level is no nearer than the node that level
// ended on, which starts the next level, so the beam search would never
// admit it there either, and measuring it again changes nothing.
//
// Thread safety: only reads the graph, in the caller's workset; as
// layer_search.h.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "src/vector/hnsw/candidate.h"
#include "src/vector/hnsw/distance_context.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/search_workset.h"

namespace quorvex::hnsw {

// The buffers of one descent, borrowed from a workset that is not otherwise
// in use meanwhile and handed back when the descent ends.
class UpperDescentBuffers {
 public:
  // Starts a new visited generation covering every node id of `storage`.
  UpperDescentBuffers(SearchWorkset& ws, const NodeStorage& storage)
      : ws_(ws),
        len_(storage.len()),
        listed_(ws.take_neighbors()),
        distances_(ws.take_batch_distances()) {
    ws_.clear();
    auto [visited, unused] = ws_.entry_buffers();
    visited.cover(std::max<std::size_t>(len_, 1));
    stamps_ = visited.stamps_to_mark();
    generation_ = visited.generation();
  }
  ~UpperDescentBuffers() {
    ws_.restore_neighbors(std::move(listed_));
    ws_.restore_batch_distances(std::move(distances_));
  }
  UpperDescentBuffers(const UpperDescentBuffers&) = delete;
  UpperDescentBuffers& operator=(const UpperDescentBuffers&) = delete;

  // Marks `id` visited; false when it already was or lies past the node
  // count (a link that only a damaged file holds, read as missing).
  [[gnu::always_inline]] bool mark(std::uint32_t id) {
    if (id >= len_ || stamps_[id] == generation_) return false;
    stamps_[id] = generation_;
    return true;
  }

  // Cache hint for the stamp of `id`; no effect on state.
  [[gnu::always_inline]] void prefetch(std::uint32_t id) const {
    if (id < len_) __builtin_prefetch(stamps_ + id, 0, 3);
  }

  NeighborList& listed() { return listed_; }
  std::vector<float>& distances() { return distances_; }

 private:
  SearchWorkset& ws_;
  std::size_t len_;
  NeighborList listed_;
  std::vector<float> distances_;
  std::uint32_t* stamps_ = nullptr;
  std::uint32_t generation_ = 0;
};

// Measures `ids` (all unvisited, now marked) in order and lowers `best` to
// each one strictly nearer than it, as the beam search of one admits them.
template <Distance D, class V>
[[nodiscard]] [[gnu::always_inline]] inline Result<void, HNSWError> take_nearer(
    const DistanceContext<D, V>& ctx, std::span<const std::uint32_t> ids,
    std::vector<float>& distances, Candidate& best) {
  std::uint32_t best_key = candidate_distance_key(best.distance);
  const auto offer = [&](std::uint32_t id, float d) {
    const std::uint32_t key = candidate_distance_key(d);
    if (key < best_key) {
      best_key = key;
      best = Candidate{d, id};
    }
  };
  if (ctx.has_batch()) {
    if (distances.size() < ids.size()) distances.resize(ids.size(), 0.0f);
    ctx.compute_batch(ids, distances);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      float d = distances[i];
      // No codes for this node: the single-node rules decide, as in the
      // beam search.
      if (std::isnan(d)) {
        ASSIGN_OR_RETURN(d, ctx.compute(ids[i]));
      }
      offer(ids[i], d);
    }
    return {};
  }
  if (ctx.has_rows()) {
    constexpr std::size_t GROUP = DistanceContext<D, V>::ROW_GROUP;
    std::array<float, GROUP> dist{};
    for (std::size_t g = 0; g < ids.size(); g += GROUP) {
      const std::size_t count = std::min(GROUP, ids.size() - g);
      TRY(ctx.compute_rows(ids.subspan(g, count), dist.data()));
      for (std::size_t j = 0; j < count; ++j) offer(ids[g + j], dist[j]);
    }
    return {};
  }
  for (const std::uint32_t id : ids) {
    ASSIGN_OR_RETURN(const float d, ctx.compute(id));
    offer(id, d);
  }
  return {};
}

// The node that the layer search of width one on `level` (at least 1)
// reaches from `start`, whose distance `start` carries and which is marked
// visited, with its distance.
template <Distance D, class V>
[[nodiscard]] Result<Candidate, HNSWError> walk_upper_level(UpperDescentBuffers& buffers,
                                                            const DistanceContext<D, V>& ctx,
                                                            Candidate start, std::uint8_t level) {
  const UpperNeighborsStorage& upper = ctx.storage().upper_neighbors();
  const V& records = ctx.records();
  [[maybe_unused]] const bool reads_norms = ctx.decomposes_l2();
  NeighborList& listed = buffers.listed();
  Candidate best = start;
  for (;;) {
    const std::uint32_t at = best.node_id;
    listed.clear();
    {
      const NeighborsCow links = upper.neighbors_at_level_cow(at, level);
      // The visited stamps and external row addresses of upper-level nodes
      // lie far apart: all of them are requested before the first is read,
      // so their misses overlap instead of each stalling the marking.
      for (const std::uint32_t id : links) {
        buffers.prefetch(id);
        records.prefetch_row_pointer(id);
      }
      for (const std::uint32_t id : links) {
        if (buffers.mark(id)) listed.push_back(id);
      }
    }
    if (listed.empty()) return best;
    // Every listed vector is requested before the first is measured, so
    // their loads overlap.
    for (const std::uint32_t id : listed) {
      records.prefetch_vector(id);
      if constexpr (std::same_as<D, Cosine>) records.prefetch_cosine_norm(id);
      if constexpr (std::same_as<D, L2>) {
        if (reads_norms) records.prefetch_norm(id);
      }
    }
    TRY(take_nearer(ctx, std::span<const std::uint32_t>(listed.data(), listed.size()),
                    buffers.distances(), best));
    if (best.node_id == at) return best;
  }
}

// The greedy descent from `entry` through levels `top` down to `last` (at
// least 1) included, each level starting where the one above ended; calls
// `on_level(level, reached)` after each. Returns the node reached on `last`,
// or `entry` without measuring anything when top < last.
template <Distance D, class V, class OnLevel>
[[nodiscard]] Result<std::uint32_t, HNSWError> descend_greedy(SearchWorkset& ws,
                                                              const DistanceContext<D, V>& ctx,
                                                              std::uint32_t entry, int top,
                                                              int last, OnLevel&& on_level) {
  last = std::max(last, 1);
  if (top < last) return entry;
  UpperDescentBuffers buffers(ws, ctx.storage());
  ASSIGN_OR_RETURN(const float entry_distance, ctx.compute(entry));
  buffers.mark(entry);
  Candidate best{entry_distance, entry};
  for (int level = top; level >= last; --level) {
    ASSIGN_OR_RETURN(best, walk_upper_level(buffers, ctx, best, static_cast<std::uint8_t>(level)));
    on_level(level, best.node_id);
  }
  return best.node_id;
}

}  // namespace quorvex::hnsw
