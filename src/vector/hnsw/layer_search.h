// Layer search and k-nearest-neighbour search over one HNSW graph.
//
// `search` validates a query, descends greedily from the entry point through
// the upper levels with a beam of one, runs a beam of width ef on level 0 and
// maps the k best nodes to the slot values stored in them, with reported
// distances (`comparison_to_actual`). Under L2 the final hits are measured
// directly rather than through the norm decomposition (`finalize_nearest`). The layer search is one loop
// (`run_layer_search`), generic over the distance type (L2, Cosine, NegDot)
// and over a neighbour collector (`StandardCollector` here; the filtered
// search supplies its own), running in the calling thread's `SearchWorkset`.
//
// Thread safety: everything here only reads the graph. Any number of
// searches may run on one graph at once on different threads; the caller
// keeps the graph from being changed meanwhile. A search must not be started
// from inside another search on the same thread (InvariantViolation).
//
// Errors: argument errors (InvalidSearchParams, DimensionMismatch,
// InvalidVector, InvalidParams for a zero cosine query) come before any graph
// access; VectorNotFound when an SQ8 graph cannot produce a node's vector.
// Nothing here sizes a buffer by k or ef, so any value of either is safe.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "src/distance/metric.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/candidate.h"
#include "src/vector/hnsw/distance_context.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/record_view.h"
#include "src/vector/hnsw/search_workset.h"
#include "src/vector/hnsw/types.h"

namespace quorvex::hnsw {

// Outcome of a successful validation.
enum class SearchValidation { Continue, Empty };

// Which argument checks of a search still have to run.
enum class QueryChecks : std::uint8_t {
  // All of them.
  All,
  // The caller has checked the query's values already (every component
  // finite; a non-zero norm under Cosine), the two checks that cost a pass
  // over the query: a store that validates a query once and then searches
  // each of its segments. The other checks still run, with the same errors.
  ValuesChecked,
};

// How a layer search gets its candidates. Both operations empty `out` first.
template <class C>
concept NeighborCollector = requires(C& c, std::span<const std::uint32_t> entry_points,
                                     std::uint8_t level, VisitedList& visited,
                                     const VisitedList& visited_ro, NeighborList& out,
                                     std::uint32_t node) {
  c.prepare_entry_points(entry_points, level, visited, out);
  c.collect(node, level, visited_ro, out);
};

// Lists unvisited entry points (marking them) and a node's unvisited
// neighbours at a level, in stored order.
class StandardCollector {
 public:
  // Every id that `collect` lists is below the count that
  // `prepare_entry_points` covered with stamps.
  static constexpr bool LISTS_ONLY_COVERED_IDS = true;

  explicit StandardCollector(const NodeStorage& storage)
      : storage_(storage), records_(storage), len_(storage.len()) {}

  // Also covers every node id with a stamp, which `collect` relies on.
  void prepare_entry_points(std::span<const std::uint32_t> entry_points, std::uint8_t /*level*/,
                            VisitedList& visited, NeighborList& out) const {
    visited.cover(std::max<std::size_t>(len_, 1));
    out.clear();
    for (const std::uint32_t ep : entry_points) {
      if (visited.contains(ep)) continue;
      visited.insert(ep);
      out.push_back(ep);
    }
  }

  // Precondition: `visited` went through `prepare_entry_points` since its
  // last growth.
  [[gnu::always_inline]] void collect(std::uint32_t node, std::uint8_t level,
                                      const VisitedList& visited, NeighborList& out) const {
    out.clear();
    if (level == 0) {
      append_unvisited(records_.neighbors(node), visited, out);
    } else {
      const NeighborsCow list = storage_.upper_neighbors().neighbors_at_level_cow(node, level);
      append_unvisited(list.ids(), visited, out);
    }
  }

 private:
  // A link to an id at or above the node count can only come from a damaged
  // segment file; it is treated as a missing link.
  [[gnu::always_inline]] void append_unvisited(std::span<const std::uint32_t> ids,
                                               const VisitedList& visited,
                                               NeighborList& out) const {
    // Sized for every id first (without zeroing) and cut back after, so that
    // the innermost loop of a search stores each kept id without a capacity
    // check or call. The stamps cover every id below len_, so an id past
    // them reads the first stamp and has its answer masked off instead of
    // taking a branch.
    const std::size_t start = out.size();
    out.resize(start + ids.size());
    std::uint32_t* const listed = out.data();
    const std::uint32_t* const stamps = visited.stamps();
    const std::uint32_t generation = visited.generation();
    std::size_t kept = start;
    for (const std::uint32_t id : ids) {
      listed[kept] = id;
      const bool inside = id < len_;
      kept += static_cast<std::size_t>(inside & (stamps[inside ? id : 0] != generation));
    }
    // A cut at the end, without the call a shrinking resize makes.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(kept), out.end());
  }

  const NodeStorage& storage_;
  RecordView records_;
  std::size_t len_;
};

// Hands a measured distance to a collector that keeps them
// (`measured(node, distance)`); other collectors cost nothing.
template <class C>
[[gnu::always_inline]] inline void note_measured(C& collector, std::uint32_t node, float distance) {
  if constexpr (requires { collector.measured(node, distance); }) collector.measured(node, distance);
}

// The beam search of one level in an already cleared workset; leaves the
// result set in `ws` for `finalize`. A node is marked visited when it is
// evaluated (entry points: when the collector prepares them), never when it
// is merely listed.
template <Distance D, class V, NeighborCollector C>
[[nodiscard]] Result<void, HNSWError> run_layer_search(SearchWorkset& ws,
                                         std::span<const std::uint32_t> entry_points,
                                         const DistanceContext<D, V>& ctx, C& collector,
                                         std::size_t ef, std::uint8_t level) {
  {
    auto [visited, out] = ws.entry_buffers();
    collector.prepare_entry_points(entry_points, level, visited, out);
  }
  NeighborList list = ws.take_neighbors();
  for (const std::uint32_t ep : list) {
    Result<float, HNSWError> d = ctx.compute(ep);
    if (!d) {
      ws.restore_neighbors(std::move(list));
      return make_error(std::move(d).error());
    }
    note_measured(collector, ep, *d);
    ws.seed(Candidate{*d, ep});
  }
  ws.restore_neighbors(std::move(list));
  if (ws.frontier_size() == 0) return {};

  const V& records = ctx.records();
  // Where the collector lists only ids with stamps, the row path marks
  // through the stamps directly, without the bounds checks of
  // `record_visited`.
  constexpr bool COVERED_IDS = requires { requires C::LISTS_ONLY_COVERED_IDS; };
  const bool rows = !ctx.has_batch() && ctx.has_rows();
  [[maybe_unused]] const bool reads_norms = ctx.decomposes_l2();
  while (const std::optional<Candidate> current = ws.pop_frontier()) {
    if (ws.should_stop(*current)) break;
    // The links of the likely next node load while this one is expanded.
    if (level == 0 && ws.frontier_size() > 0) records.prefetch_links(ws.frontier_top().node_id);
    {
      auto [visited, out] = ws.entry_buffers();
      collector.collect(current->node_id, level, visited, out);
    }
    list = ws.take_neighbors();
    if (list.empty()) {
      ws.restore_neighbors(std::move(list));
      continue;
    }
    if (ctx.has_batch()) {
      std::vector<float> dist = ws.take_batch_distances();
      if (dist.size() < list.size()) dist.resize(list.size(), 0.0f);
      ctx.compute_batch(list, dist);
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::uint32_t id = list[i];
        if (!ws.record_visited(id)) continue;
        float d = dist[i];
        if (std::isnan(d)) {
          // No codes for this node: fall back to the single-node rules, as
          // the unbatched path does.
          Result<float, HNSWError> single = ctx.compute(id);
          if (!single) {
            ws.restore_batch_distances(std::move(dist));
            ws.restore_neighbors(std::move(list));
            return make_error(std::move(single).error());
          }
          d = *single;
        }
        note_measured(collector, id, d);
        ws.consider(Candidate{d, id}, ef);
      }
      ws.restore_batch_distances(std::move(dist));
    } else if (rows) {
      // Marking the whole list first evaluates the same nodes in the same
      // order as marking each on its turn: nothing in between reads the
      // visited set.
      constexpr std::size_t GROUP = DistanceContext<D, V>::ROW_GROUP;
      // An external row's address is itself a load: it starts here so that
      // it is there when the row is requested below. The listing left out
      // the nodes visited before it, so only a node listed twice is dropped
      // here.
      std::size_t kept = 0;
      if constexpr (COVERED_IDS) {
        std::uint32_t* const stamps = ws.stamps_to_mark();
        const std::uint32_t generation = ws.visited().generation();
        for (const std::uint32_t id : list) {
          if (stamps[id] == generation) [[unlikely]] continue;
          stamps[id] = generation;
          records.prefetch_row_pointer(id);
          list[kept++] = id;
        }
      } else {
        for (const std::uint32_t id : list) {
          if (ws.record_visited(id)) {
            records.prefetch_row_pointer(id);
            list[kept++] = id;
          }
        }
      }
      // Every listed vector is requested before the first is measured, so
      // their loads overlap instead of each waiting on the last. Stored
      // norms are read only under the decomposition.
      for (std::size_t i = 0; i < kept; ++i) {
        records.prefetch_vector(list[i]);
        if constexpr (std::same_as<D, Cosine>) records.prefetch_cosine_norm(list[i]);
        if constexpr (std::same_as<D, L2>) {
          if (reads_norms) records.prefetch_norm(list[i]);
        }
      }
      std::array<float, GROUP> dist{};
      for (std::size_t g = 0; g < kept; g += GROUP) {
        const std::size_t count = std::min(GROUP, kept - g);
        const Result<void, HNSWError> computed =
            ctx.compute_rows(std::span<const std::uint32_t>(list.data() + g, count), dist.data());
        if (!computed) {
          ws.restore_neighbors(std::move(list));
          return make_error(computed.error());
        }
        for (std::size_t j = 0; j < count; ++j) {
          note_measured(collector, list[g + j], dist[j]);
          ws.consider(Candidate{dist[j], list[g + j]}, ef);
        }
      }
    } else {
      const std::size_t ahead = std::min<std::size_t>(4, list.size());
      for (std::size_t i = 0; i < ahead; ++i) {
        records.prefetch(list[i]);
        ws.prefetch_visited(list[i]);
      }
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i + 4 < list.size()) {
          records.prefetch(list[i + 4]);
          ws.prefetch_visited(list[i + 4]);
          if constexpr (std::same_as<D, Cosine>) records.prefetch_cosine_norm(list[i + 4]);
        }
        const std::uint32_t id = list[i];
        if (!ws.record_visited(id)) continue;
        Result<float, HNSWError> d = ctx.compute(id);
        if (!d) {
          ws.restore_neighbors(std::move(list));
          return make_error(std::move(d).error());
        }
        note_measured(collector, id, *d);
        ws.consider(Candidate{*d, id}, ef);
      }
    }
    ws.restore_neighbors(std::move(list));
  }
  return {};
}

// The decomposed L2 form (‖v‖² + ‖q‖²) − 2·q·v rounds with an error that
// grows with ‖q‖² and ‖v‖², not with the distance: with coordinates near 1e4
// it loses every digit, ranks a farther vector first and reports zeros.
// Traversal keeps the cheap form; the final hits are measured directly as
// Σ(q − v)² and ordered by that.
//
// Finalizes the level-0 result set of `ws` and leaves its hits at the front
// of `ws.finalized()`, nearest first; returns their number, min(k, n). Under
// the decomposition every candidate whose decomposed distance lies within
// the rounding bound of the k-th best is re-measured, and those alone: the
// rest are farther than k others whatever the rounding. Allocates nothing.
template <Distance D, class V>
std::size_t finalize_nearest(SearchWorkset& ws, const DistanceContext<D, V>& ctx, std::size_t k) {
  if (!ctx.decomposes_l2()) {
    ws.finalize_in_place(k);
    return ws.finalized().size();
  }
  ws.finalize_in_place(ws.accepted_size());
  const std::span<Candidate> beam = ws.finalized_mutable();
  const std::size_t take = std::min(k, beam.size());
  if (take == 0) return 0;
  const V& records = ctx.records();
  std::size_t reachable = beam.size();
  if (take < beam.size()) {
    // Each dot product and norm of n terms is off by at most n·u times the
    // sum of its terms' magnitudes (u = 2⁻²⁴), and the two subtractions add
    // one rounding each: (n + 2)·u·(‖q‖ + ‖v‖)² bounds the error; twice
    // that leaves room for the rounding of the bound itself.
    float max_norm_sq = 0.0f;
    for (const Candidate& c : beam) {
      if (const std::optional<float> norm = records.norm(c.node_id)) {
        max_norm_sq = std::max(max_norm_sq, *norm);
      }
    }
    const double unit = std::ldexp(1.0, -24);
    const double radius = std::sqrt(static_cast<double>(ctx.query_norm_sq())) +
                          std::sqrt(static_cast<double>(max_norm_sq));
    const double bound = 2.0 * (static_cast<double>(ctx.query().size()) + 2.0) * unit * radius *
                         radius;
    // A candidate beyond the k-th best by more than both their errors
    // cannot overtake it. A NaN limit keeps every candidate.
    const double limit = static_cast<double>(beam[take - 1].distance) + 2.0 * bound;
    reachable = take;
    while (reachable < beam.size() && !(static_cast<double>(beam[reachable].distance) > limit)) {
      ++reachable;
    }
  }
  for (std::size_t i = 0; i < reachable; ++i) {
    beam[i].distance = distance::l2_distance_squared(ctx.query(), records.vector(beam[i].node_id));
  }
  std::sort(beam.begin(), beam.begin() + static_cast<std::ptrdiff_t>(reachable), CandidateLess{});
  return take;
}

// One layer search in the calling thread's workset: up to result_limit
// (node id, comparison distance) pairs, nearest first.
template <Distance D, class V, NeighborCollector C>
[[nodiscard]] Result<std::vector<LayerHit>, HNSWError> search_layer_internal(
    std::span<const std::uint32_t> entry_points, const DistanceContext<D, V>& ctx, C& collector,
    std::size_t ef, std::uint8_t level, std::size_t result_limit) {
  return with_workset([&](SearchWorkset& ws) -> Result<std::vector<LayerHit>, HNSWError> {
    TRY(run_layer_search(ws, entry_points, ctx, collector, ef, level));
    return ws.finalize(result_limit);
  });
}

// Calls f with a value of the distance type of `metric`: L2 → L2, Cosine →
// Cosine, InnerProduct → NegDot.
template <class F>
decltype(auto) dispatch_distance(Metric metric, F&& f) {
  switch (metric) {
    case Metric::Cosine:
      return std::forward<F>(f)(Cosine{});
    case Metric::InnerProduct:
      return std::forward<F>(f)(NegDot{});
    case Metric::L2:
      break;
  }
  return std::forward<F>(f)(L2{});
}

// Checks, first failure deciding: k = 0 and ef < k (InvalidSearchParams
// {k, ef}), the query length (DimensionMismatch), non-finite components
// (InvalidVector), a zero query under Cosine (InvalidParams "Cosine query
// vector must have non-zero norm"). Then Empty when the graph has no nodes
// or no entry point. `ValuesChecked` skips the two value checks.
[[nodiscard]] Result<SearchValidation, HNSWError> validate_search_params(
    const HNSWIndex& index, std::span<const float> query, std::size_t k, std::size_t ef,
    QueryChecks checks = QueryChecks::All);

// Where the greedy descent of a search stands: the levels above `level`
// are done, and the layer search on `level` starts from `node`.
struct DescentStart {
  std::uint32_t node = 0;
  std::uint8_t level = 0;

  friend bool operator==(const DescentStart&, const DescentStart&) = default;
};

// At most k hits, nearest first: slot values and reported distances. With
// `from`, the descent goes on from there instead of from the entry point;
// `from` must come from `descend_upper_levels` of this query over this graph
// as it still is, so the hits are those of a search without it.
[[nodiscard]] Result<std::vector<SearchResult>, HNSWError> search(
    const HNSWIndex& index, std::span<const float> query, std::size_t k, std::size_t ef,
    QueryChecks checks = QueryChecks::All, const DescentStart* from = nullptr);

// The node that the greedy descent of `search` reaches on `level` (at
// least 1): a coarse position of the query in the graph, so that a batch can
// search queries that land on the same node one after another while their
// part of the graph is still in cache. The entry point itself when the graph
// is no taller than `level`; nullopt for an empty graph, a query the search
// would refuse, or a failed descent. Only reads the graph; borrows the
// calling thread's workset.
[[nodiscard]] std::optional<std::uint32_t> descend_to_level(const HNSWIndex& index,
                                                            std::span<const float> query,
                                                            std::uint8_t level);

// The whole greedy descent of `search` through the upper levels, made ahead
// of the search: `marked` is the node it reaches on `mark_level` (as
// `descend_to_level` gives it), and `start` where the search goes on, on
// level 0. nullopt where `descend_to_level` gives none. Only reads the
// graph; borrows the calling thread's workset.
struct UpperDescent {
  std::uint32_t marked = 0;
  DescentStart start;
};
[[nodiscard]] std::optional<UpperDescent> descend_upper_levels(const HNSWIndex& index,
                                                               std::span<const float> query,
                                                               std::uint8_t mark_level);

// The level whose nodes group a batch of `queries` searches of a graph of
// `nodes` nodes and `m` links per upper-level node into runs of about
// `per_node` queries each (node counts fall by a factor of m per level); at
// least 1.
[[nodiscard]] std::uint8_t grouping_level(std::size_t nodes, std::size_t m, std::size_t queries,
                                          std::size_t per_node);

// One layer search with a StandardCollector, dispatched on the metric: at
// quantized precision where the graph has SQ8 codes (`search_layer`) or at
// full precision. Preconditions: the query has the graph's dimension count
// and the entry points are node ids of the graph.
[[nodiscard]] Result<std::vector<LayerHit>, HNSWError> search_layer(
    const HNSWIndex& index, std::span<const float> query,
    std::span<const std::uint32_t> entry_points, std::size_t ef, std::uint8_t level,
    std::size_t result_limit);
[[nodiscard]] Result<std::vector<LayerHit>, HNSWError> search_layer_full_precision(
    const HNSWIndex& index, std::span<const float> query,
    std::span<const std::uint32_t> entry_points, std::size_t ef, std::uint8_t level,
    std::size_t result_limit);

// The per-distance-type body behind both.
template <Distance D>
[[nodiscard]] Result<std::vector<LayerHit>, HNSWError> search_layer_mono(
    const HNSWIndex& index, std::span<const float> query,
    std::span<const std::uint32_t> entry_points, std::size_t ef, std::uint8_t level,
    std::size_t result_limit, bool full_precision) {
  return dispatch_view(index.storage(), [&]<class V>(std::type_identity<V>) {
    const DistanceContext<D, V> ctx(index.storage(), query, full_precision);
    StandardCollector collector(index.storage());
    return search_layer_internal(entry_points, ctx, collector, ef, level, result_limit);
  });
}

// The search used by insertion and the bulk insert: quantized when the
// storage is SQ8 and the parameters ask for quantized construction, full
// precision otherwise; up to ef nearest (node id, comparison distance).
[[nodiscard]] Result<std::vector<LayerHit>, HNSWError> search_layer_for_construction(
    const HNSWIndex& index, std::span<const float> query,
    std::span<const std::uint32_t> entry_points, std::size_t ef, std::uint8_t level);

}  // namespace quorvex::hnsw
