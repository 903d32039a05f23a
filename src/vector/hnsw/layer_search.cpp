/*
 * Answers k-nearest queries over one HNSW graph and supplies the single-level searches and partial
 * descents that other code builds on. A query is validated first, then the runtime metric and
 * storage layout are turned into template types, so the inner loops run without branching on
 * either. A greedy walk narrows the upper levels to one node, and a beam search on level 0 starts
 * from it. Both phases borrow the calling thread's workset, which is why their results are copied
 * out before the borrow ends. A descent can also be made ahead of time and handed to the search,
 * which then resumes from where it stopped.
 */
#include "src/vector/hnsw/layer_search.h"

#include "src/vector/hnsw/upper_descent.h"

#include <array>
#include <cmath>

namespace quorvex::hnsw {

// The checks that cost nothing come before the two that pass over the whole query. Since k is at
// least 1 once the first check has passed, the second also refuses ef = 0.
Result<SearchValidation, HNSWError> validate_search_params(const HNSWIndex& index,
                                                           std::span<const float> query,
                                                           std::size_t k, std::size_t ef,
                                                           QueryChecks checks) {
  if (k == 0) return make_error(HNSWError(HNSWError::InvalidSearchParams{0, ef}));
  if (ef < k) return make_error(HNSWError(HNSWError::InvalidSearchParams{k, ef}));
  if (query.size() != index.dimensions()) {
    return make_error(HNSWError(HNSWError::DimensionMismatch{index.dimensions(), query.size()}));
  }
  if (checks == QueryChecks::All) {
    for (const float x : query) {
      if (!std::isfinite(x)) return make_error(HNSWError(HNSWError::InvalidVector{}));
    }
    // Runs after the finiteness loop, so a NaN component is reported as InvalidVector and never
    // reaches this comparison.
    if (index.distance_fn() == Metric::Cosine && distance::dot_product(query, query) == 0.0f) {
      return make_error(
          HNSWError(HNSWError::InvalidParams{"Cosine query vector must have non-zero norm"}));
    }
  }
  // Comes last so that bad arguments are errors even on an empty graph. Callers dereference the
  // entry point without a check of their own, relying on having returned on Empty.
  if (index.is_empty() || !index.entry_point().has_value()) return SearchValidation::Empty;
  return SearchValidation::Continue;
}

namespace {

template <Distance D, class V>
Result<std::vector<SearchResult>, HNSWError> search_mono(const HNSWIndex& index,
                                                         std::span<const float> query,
                                                         std::size_t k, std::size_t ef,
                                                         const DescentStart* from) {
  const NodeStorage& storage = index.storage();
  // The dereference relies on validation having returned Continue. A start made by
  // descend_upper_levels carries level 0, so no upper level remains to be walked.
  const std::uint32_t entry = from != nullptr ? from->node : *index.entry_point();
  const std::uint8_t top_level = from != nullptr ? from->level : storage.level(entry);
  ef = std::max(ef, k);

  const DistanceContext<D, V> ctx(storage, query, /*full_precision=*/false);
  StandardCollector collector(storage);
  // One borrow for the whole query; level 0 clears the workset anew, so the
  // descent's visited marks do not carry into it. Keeping the entry list in
  // a local array means a warm search allocates only its result.
  return with_workset([&](SearchWorkset& ws) -> Result<std::vector<SearchResult>, HNSWError> {
    // Stopping at level 1 leaves level 0 to the beam search below. The callback is empty because
    // just the final node matters here.
    ASSIGN_OR_RETURN(const std::uint32_t start,
                     descend_greedy(ws, ctx, entry, top_level, 1, [](int, std::uint32_t) {}));
    const std::array<std::uint32_t, 1> entries{start};
    // Without this, a start node still marked from the descent would be skipped by the collector
    // as already visited, leaving the beam search with no entry point.
    ws.clear();
    TRY(run_layer_search(ws, entries, ctx, collector, ef, 0));
    const std::size_t count = finalize_nearest(ws, ctx, k);
    // Under the decomposed L2 form the finalized list still holds the whole beam: with 50 accepted
    // nodes and k = 10, count is 10 and the other 40 must be cut off here. The span points into
    // the workset, so it is read before the borrow ends.
    const std::span<const Candidate> hits(ws.finalized().data(), count);
    std::vector<SearchResult> out;
    out.reserve(hits.size());
    for (const Candidate& c : hits) {
      // Candidates carry node ids and comparison distances, which serve for ranking; callers get
      // the stored slot value and the metric's reported distance instead.
      out.push_back(SearchResult{storage.slot(c.node_id),
                                 distance::comparison_to_actual(index.distance_fn(), c.distance)});
    }
    return out;
  });
}

}  // namespace

Result<std::vector<SearchResult>, HNSWError> search(const HNSWIndex& index,
                                                    std::span<const float> query, std::size_t k,
                                                    std::size_t ef, QueryChecks checks,
                                                    const DescentStart* from) {
  ASSIGN_OR_RETURN(const SearchValidation validation,
                   validate_search_params(index, query, k, ef, checks));
  // An empty graph is a success with no hits, not an error.
  if (validation == SearchValidation::Empty) return std::vector<SearchResult>{};
  return dispatch_distance(index.distance_fn(), [&]<class D>(D) {
    return dispatch_view(index.storage(), [&]<class V>(std::type_identity<V>) {
      return search_mono<D, V>(index, query, k, ef, from);
    });
  });
}

namespace {

// The greedy descent of `search_mono` from the entry point down to level
// `stop` (at least 1) included, noting the node it holds after `mark_level`
// (the entry point when the graph is lower). nullopt for a query the search
// refuses, an empty graph or a level that yields no node.
std::optional<UpperDescent> descend(const HNSWIndex& index, std::span<const float> query,
                                    std::uint8_t stop, std::uint8_t mark_level) {
  // With k = 1 and ef = 1 the parameter checks always pass, so a refusal can come from the query
  // alone.
  const auto validation = validate_search_params(index, query, 1, 1, QueryChecks::All);
  if (!validation || *validation == SearchValidation::Empty) return std::nullopt;
  return dispatch_distance(index.distance_fn(), [&]<class D>(D) {
    return dispatch_view(index.storage(), [&]<class V>(std::type_identity<V>) -> std::optional<UpperDescent> {
      const NodeStorage& storage = index.storage();
      const std::uint32_t entry = *index.entry_point();
      const int top = storage.level(entry);
      const DistanceContext<D, V> ctx(storage, query, /*full_precision=*/false);
      return with_workset([&](SearchWorkset& ws) -> std::optional<UpperDescent> {
        // Preset for a graph with no level to descend: with top = 0 the entry point is both the
        // marked node and the start on level 0.
        UpperDescent reached{entry, DescentStart{entry, static_cast<std::uint8_t>(top)}};
        const auto note = [&](int at, std::uint32_t node) {
          // Levels arrive from the top down, so the last write at or above mark_level wins. With
          // top = 4, mark_level = 2 and stop = 1, marked is set at 4, 3 and 2 and kept at 1, while
          // start ends on level 0. Because stop is at least 1, at - 1 does not go below zero.
          if (at >= mark_level) reached.marked = node;
          reached.start = DescentStart{node, static_cast<std::uint8_t>(at - 1)};
        };
        if (!descend_greedy(ws, ctx, entry, top, stop, note)) return std::nullopt;
        return reached;
      });
    });
  });
}

}  // namespace

std::optional<std::uint32_t> descend_to_level(const HNSWIndex& index, std::span<const float> query,
                                              std::uint8_t level) {
  // Stopping at the marked level itself saves walking the levels beneath it.
  const std::optional<UpperDescent> reached = descend(index, query, level, level);
  if (!reached) return std::nullopt;
  return reached->marked;
}

std::optional<UpperDescent> descend_upper_levels(const HNSWIndex& index, std::span<const float> query,
                                                 std::uint8_t mark_level) {
  return descend(index, query, 1, mark_level);
}

std::uint8_t grouping_level(std::size_t nodes, std::size_t m, std::size_t queries, std::size_t per_node) {
  // The level whose expected node count, nodes / m^level, is nearest (in
  // ratio) to queries / per_node.
  const double base = static_cast<double>(std::max<std::size_t>(m, 2));
  // Solves nodes / m^level = queries / per_node for m^level. For 1,000,000 nodes, 1,000 queries
  // and per_node = 4 this is 4,000; with m = 16 the logarithm is about 2.99, giving level 3, which
  // has about 244 nodes against the 250 sought.
  const double wanted = static_cast<double>(nodes) * static_cast<double>(per_node) /
                        static_cast<double>(std::max<std::size_t>(queries, 1));
  // Raising wanted to 1 keeps the logarithm finite and non-negative when nodes or per_node is 0,
  // and a base of at least 2 keeps the divisor from being zero.
  const double level = std::round(std::log(std::max(wanted, 1.0)) / std::log(base));
  return static_cast<std::uint8_t>(std::clamp(level, 1.0, 255.0));
}

namespace {

// `search_layer_mono`, except that a beam of one from one entry point on an
// upper level (a step of a descent: insertion, the filtered search) takes
// the greedy walk, which reaches the same node.
template <Distance D>
Result<std::vector<LayerHit>, HNSWError> search_layer_or_walk(
    const HNSWIndex& index, std::span<const float> query,
    std::span<const std::uint32_t> entry_points, std::size_t ef, std::uint8_t level,
    std::size_t result_limit, bool full_precision) {
  // The walk yields exactly one hit, so a result limit of 0 has to take the general path, as do
  // level 0, wider beams and several entry points.
  if (ef != 1 || level == 0 || entry_points.size() != 1 || result_limit == 0) {
    return search_layer_mono<D>(index, query, entry_points, ef, level, result_limit,
                                full_precision);
  }
  return dispatch_view(index.storage(), [&]<class V>(std::type_identity<V>) {
    const DistanceContext<D, V> ctx(index.storage(), query, full_precision);
    return with_workset([&](SearchWorkset& ws) -> Result<std::vector<LayerHit>, HNSWError> {
      UpperDescentBuffers buffers(ws, index.storage());
      const std::uint32_t entry = entry_points.front();
      // The walk starts from a measured candidate, so the entry's distance is needed up front; a
      // failure here ends the search with that error.
      ASSIGN_OR_RETURN(const float entry_distance, ctx.compute(entry));
      buffers.mark(entry);
      ASSIGN_OR_RETURN(const Candidate best,
                       walk_upper_level(buffers, ctx, Candidate{entry_distance, entry}, level));
      return std::vector<LayerHit>{LayerHit{best.node_id, best.distance}};
    });
  });
}

}  // namespace

Result<std::vector<LayerHit>, HNSWError> search_layer(const HNSWIndex& index,
                                                      std::span<const float> query,
                                                      std::span<const std::uint32_t> entry_points,
                                                      std::size_t ef, std::uint8_t level,
                                                      std::size_t result_limit) {
  // Differs from the full-precision variant in the last argument alone, which the distance context
  // receives.
  return dispatch_distance(index.distance_fn(), [&]<class D>(D) {
    return search_layer_or_walk<D>(index, query, entry_points, ef, level, result_limit, false);
  });
}

Result<std::vector<LayerHit>, HNSWError> search_layer_full_precision(
    const HNSWIndex& index, std::span<const float> query,
    std::span<const std::uint32_t> entry_points, std::size_t ef, std::uint8_t level,
    std::size_t result_limit) {
  return dispatch_distance(index.distance_fn(), [&]<class D>(D) {
    return search_layer_or_walk<D>(index, query, entry_points, ef, level, result_limit, true);
  });
}

Result<std::vector<LayerHit>, HNSWError> search_layer_for_construction(
    const HNSWIndex& index, std::span<const float> query,
    std::span<const std::uint32_t> entry_points, std::size_t ef, std::uint8_t level) {
  // Both conditions are needed: the parameter has no effect on storage without SQ8 codes. Passing
  // ef as the result limit returns the whole beam, giving the caller up to ef candidates.
  if (index.storage().is_sq8() && index.params().use_quantized_construction) {
    return search_layer(index, query, entry_points, ef, level, ef);
  }
  return search_layer_full_precision(index, query, entry_points, ef, level, ef);
}

}  // namespace quorvex::hnsw
