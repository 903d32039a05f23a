#include "src/vector/hnsw/filtered_search.h"

#include <cmath>
#include <limits>

#include "src/common/saturating_cast.h"
#include "src/distance/metric.h"

namespace quorvex::hnsw {

namespace {

constexpr std::size_t SELECTIVITY_SAMPLE = 100;
// A bitmap filter's test is a load and a bit test, so its sample can be ten
// times larger for the cost of a few microseconds. A hundred samples place a
// filter admitting half of 100,000 nodes anywhere from 0.35 to 0.65 (one
// data set sampled 0.35), which sent a search as cheap as an unfiltered one
// down the two-hop walk at 3.7 times its cost; a thousand keep it within
// about 0.05 of the true rate.
constexpr std::size_t BITMAP_SELECTIVITY_SAMPLE = 1000;
constexpr std::size_t ALWAYS_POST_FILTER_NODES = 1000;
constexpr float POST_FILTER_SELECTIVITY = 0.4f;
constexpr float MIN_SELECTIVITY = 0.01f;
constexpr std::size_t SCAN_PREFETCH_NODES = 16;

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::size_t>::max();
  return product;
}

// The hits of `hits` that pass the predicate, in order, at most k of them.
// `reach` is set to the number of hits looked at: the position of the k-th
// kept hit plus one, or every hit when fewer than k pass.
template <class P>
std::vector<SearchResult> keep_matching(const std::vector<SearchResult>& hits, const P& predicate,
                                        std::size_t k, std::size_t& reach) {
  std::vector<SearchResult> out;
  reach = 0;
  for (const SearchResult& hit : hits) {
    if (out.size() >= k) break;
    ++reach;
    if (predicate.value(hit.id)) out.push_back(hit);
  }
  return out;
}

template <class P>
Result<std::vector<SearchResult>, HNSWError> post_filter_search(const HNSWIndex& index,
                                                                std::span<const float> query,
                                                                std::size_t k, std::size_t ef,
                                                                float selectivity,
                                                                const P& predicate) {
  PostFilterSchedule schedule(k, ef, selectivity, index.len());
  ASSIGN_OR_RETURN(std::vector<SearchResult> hits,
                   search(index, query, schedule.fetch(), schedule.ef()));
  std::size_t reach = 0;
  std::vector<SearchResult> kept = keep_matching(hits, predicate, k, reach);
  while (post_filter_needs_wider_search(kept.size(), k, reach, hits.size()) &&
         schedule.can_retry()) {
    const auto matched = static_cast<std::size_t>(std::count_if(
        hits.begin(), hits.end(), [&](const SearchResult& hit) { return predicate.value(hit.id); }));
    schedule.advance(matched);
    ASSIGN_OR_RETURN(hits, search(index, query, schedule.fetch(), schedule.ef()));
    kept = keep_matching(hits, predicate, k, reach);
  }
  return kept;
}

template <Distance D, class V, class P>
Result<std::vector<SearchResult>, HNSWError> exhaustive_filtered_scan_mono(
    const HNSWIndex& index, std::span<const float> query, std::size_t k, const P& predicate) {
  const NodeStorage& storage = index.storage();
  // Every matching node is measured once, so float storage measures it
  // directly: the L2 norm decomposition cancels for large coordinates. SQ8
  // storage keeps its code distances.
  const DistanceContext<D, V> ctx(storage, query, /*full_precision=*/!storage.is_sq8());
  const std::size_t n = index.len();
  const std::size_t limit = std::min(k, n);
  // A max-heap of the best `limit` matching nodes under the candidate order
  // (distance, then node id), the order a graph search ranks its hits by.
  std::vector<Candidate> best;
  // The slot values sit one per node record, a record apart: fetching them
  // ahead keeps the walk over all N records from stalling on each one.
  const std::span<const std::uint8_t> records = storage.record_bytes();
  const std::size_t stride = storage.record_stride();
  const std::size_t slot_offset = storage.record_slot_offset();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t ahead = (i + SCAN_PREFETCH_NODES) * stride + slot_offset;
    if (i + SCAN_PREFETCH_NODES < n && ahead < records.size()) {
      __builtin_prefetch(records.data() + ahead, 0, 0);
    }
    const auto id = static_cast<std::uint32_t>(i);
    if (!predicate.node(storage, id)) continue;
    ASSIGN_OR_RETURN(const float d, ctx.compute(id));
    const Candidate c{d, id};
    if (best.size() < limit) {
      best.push_back(c);
      std::push_heap(best.begin(), best.end(), CandidateLess{});
    } else if (CandidateLess{}(c, best.front())) {
      std::pop_heap(best.begin(), best.end(), CandidateLess{});
      best.back() = c;
      std::push_heap(best.begin(), best.end(), CandidateLess{});
    }
  }
  std::sort_heap(best.begin(), best.end(), CandidateLess{});
  std::vector<SearchResult> out;
  out.reserve(best.size());
  for (const Candidate& c : best) {
    out.push_back(SearchResult{storage.slot(c.node_id),
                               distance::comparison_to_actual(index.distance_fn(), c.distance)});
  }
  return out;
}

template <Distance D, class P>
Result<std::vector<LayerHit>, HNSWError> search_layer_with_filter_mono(
    const HNSWIndex& index, std::span<const float> query,
    std::span<const std::uint32_t> entry_points, std::size_t ef, std::uint8_t level,
    std::size_t result_limit, const P& predicate) {
  return dispatch_view(index.storage(), [&]<class V>(std::type_identity<V>) {
    const DistanceContext<D, V> ctx(index.storage(), query, /*full_precision=*/false);
    AcornCollector<P> collector(index.storage(), predicate, index.params().m);
    return search_layer_internal(entry_points, ctx, collector, ef, level, result_limit);
  });
}

template <class P>
Result<std::vector<LayerHit>, HNSWError> search_layer_with_filter_t(
    const HNSWIndex& index, std::span<const float> query,
    std::span<const std::uint32_t> entry_points, std::size_t ef, std::uint8_t level,
    std::size_t result_limit, const P& predicate) {
  return dispatch_distance(index.distance_fn(), [&]<class D>(D) {
    return search_layer_with_filter_mono<D>(index, query, entry_points, ef, level, result_limit,
                                            predicate);
  });
}

// Level 0 of an ACORN-1 search: the k nearest matching nodes, finalized as
// the unfiltered search finalizes its hits, so L2 results are ordered and
// reported by the direct distance rather than the norm decomposition.
template <class P>
Result<std::vector<LayerHit>, HNSWError> acorn_level0_nearest(
    const HNSWIndex& index, std::span<const float> query,
    std::span<const std::uint32_t> entry_points, std::size_t ef, std::size_t k,
    const P& predicate) {
  return dispatch_distance(index.distance_fn(), [&]<class D>(D) {
    return dispatch_view(index.storage(), [&]<class V>(std::type_identity<V>) {
      const DistanceContext<D, V> ctx(index.storage(), query, /*full_precision=*/false);
      AcornCollector<P> collector(index.storage(), predicate, index.params().m);
      return with_workset([&](SearchWorkset& ws) -> Result<std::vector<LayerHit>, HNSWError> {
        TRY(run_layer_search(ws, entry_points, ctx, collector, ef, 0));
        const std::size_t count = finalize_nearest(ws, ctx, k);
        std::vector<LayerHit> out;
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
          out.emplace_back(ws.finalized()[i].node_id, ws.finalized()[i].distance);
        }
        return out;
      });
    });
  });
}

template <class P>
Result<std::vector<SearchResult>, HNSWError> exhaustive_filtered_scan_t(
    const HNSWIndex& index, std::span<const float> query, std::size_t k, const P& predicate) {
  if (index.is_empty()) return std::vector<SearchResult>{};
  return dispatch_distance(index.distance_fn(), [&]<class D>(D) {
    return dispatch_view(index.storage(), [&]<class V>(std::type_identity<V>) {
      return exhaustive_filtered_scan_mono<D, V>(index, query, k, predicate);
    });
  });
}

template <class P>
float estimate_selectivity_t(const HNSWIndex& index, const P& predicate) {
  const std::size_t node_count = index.len();
  if (node_count == 0) return 1.0f;
  const std::size_t sample =
      P::READS_NODE_RECORD ? SELECTIVITY_SAMPLE : BITMAP_SELECTIVITY_SAMPLE;
  const std::size_t samples = std::min(node_count, sample);
  const std::size_t stride = std::max<std::size_t>(node_count / samples, 1);
  const NodeStorage& storage = index.storage();
  std::size_t matching = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto id = static_cast<std::uint32_t>(i * stride);
    if (predicate.node(storage, id)) ++matching;
  }
  return static_cast<float>(matching) / static_cast<float>(samples);
}

template <class P>
Result<std::vector<SearchResult>, HNSWError> acorn_search(const HNSWIndex& index,
                                                          std::span<const float> query,
                                                          std::size_t k, std::size_t ef,
                                                          const P& predicate) {
  const std::optional<std::uint32_t> entry = index.entry_point();
  if (!entry.has_value()) return make_error(HNSWError(HNSWError::EmptyIndex{}));
  const NodeStorage& storage = index.storage();
  const std::uint8_t top_level = storage.level(*entry);
  const std::size_t ef_eff = std::max(ef, k);

  // The upper levels are descended without the filter: they only find a
  // good region of the graph, and a filtered descent through their sparse
  // links strands a selective query far from its neighbours (recall fell to
  // a few percent at 1% selectivity). The filter applies on level 0.
  std::vector<std::uint32_t> entries{*entry};
  for (std::uint8_t level = top_level; level >= 1; --level) {
    ASSIGN_OR_RETURN(const std::vector<LayerHit> best,
                     search_layer(index, query, entries, 1, level, 1));
    if (!best.empty()) {
      entries.clear();
      for (const LayerHit& hit : best) entries.push_back(hit.first);
    }
  }
  ASSIGN_OR_RETURN(const std::vector<LayerHit> found,
                   acorn_level0_nearest(index, query, entries, ef_eff, k, predicate));

  std::vector<SearchResult> out;
  out.reserve(std::min(k, found.size()));
  for (const LayerHit& hit : found) {
    if (out.size() >= k) break;
    out.push_back(SearchResult{storage.slot(hit.first),
                               distance::comparison_to_actual(index.distance_fn(), hit.second)});
  }
  if (out.size() >= k) return out;

  // The matching nodes were not reachable through two-hop expansions.
  return exhaustive_filtered_scan_t(index, query, k, predicate);
}

template <class P>
Result<std::vector<SearchResult>, HNSWError> search_with_filter_t(const HNSWIndex& index,
                                                                  std::span<const float> query,
                                                                  std::size_t k, std::size_t ef,
                                                                  const P& predicate) {
  ASSIGN_OR_RETURN(const SearchValidation validation, validate_search_params(index, query, k, ef));
  if (validation == SearchValidation::Empty) return std::vector<SearchResult>{};
  const float selectivity = estimate_selectivity_t(index, predicate);
  if (choose_filter_strategy(index.len(), selectivity) == FilterStrategy::PostFilter) {
    return post_filter_search(index, query, k, ef, selectivity, predicate);
  }
  return acorn_search(index, query, k, ef, predicate);
}

}  // namespace

Result<std::vector<SearchResult>, HNSWError> exhaustive_filtered_scan(const HNSWIndex& index,
                                                                      std::span<const float> query,
                                                                      std::size_t k,
                                                                      NodePredicate predicate) {
  return exhaustive_filtered_scan_t(index, query, k, SlotValueFilter{predicate});
}

float estimate_selectivity(const HNSWIndex& index, NodePredicate predicate) {
  return estimate_selectivity_t(index, SlotValueFilter{predicate});
}

float estimate_selectivity(const HNSWIndex& index, const FrozenBitsetFilter& filter) {
  return estimate_selectivity_t(index, filter);
}

float estimate_selectivity(const HNSWIndex& index, const MutableBitsetFilter& filter) {
  return estimate_selectivity_t(index, filter);
}

FilterStrategy choose_filter_strategy(std::size_t node_count, float selectivity) {
  if (node_count <= ALWAYS_POST_FILTER_NODES || selectivity > POST_FILTER_SELECTIVITY) {
    return FilterStrategy::PostFilter;
  }
  return FilterStrategy::Acorn;
}

PostFilterSchedule::PostFilterSchedule(std::size_t k, std::size_t ef, float selectivity,
                                       std::size_t node_count)
    : k_(k), node_count_(node_count) {
  const float factor = 1.0f / std::max(selectivity, MIN_SELECTIVITY);
  const auto scaled = saturating_cast<std::size_t>(std::ceil(static_cast<float>(k) * factor));
  target_ = std::max(scaled, saturating_mul(10, k));
  fetch_ = std::min(target_, node_count_);
  ef_ = std::max(ef, fetch_);
}

bool post_filter_needs_wider_search(std::size_t kept, std::size_t k, std::size_t reach,
                                    std::size_t fetched) {
  return kept < k || reach > fetched / 2;
}

void PostFilterSchedule::advance() {
  target_ = saturating_mul(2, fetch_);
  fetch_ = std::min(target_, node_count_);
  ef_ = fetch_;
}

void PostFilterSchedule::advance(std::size_t matched) {
  // ⌈2·k·J / max(matched, 1)⌉; a product that saturates stays far above N.
  const std::size_t wanted = saturating_mul(saturating_mul(2, k_), fetch_);
  const std::size_t divisor = std::max<std::size_t>(matched, 1);
  const std::size_t by_rate = wanted / divisor + (wanted % divisor != 0 ? 1 : 0);
  target_ = std::max(saturating_mul(2, fetch_), by_rate);
  fetch_ = std::min(target_, node_count_);
  ef_ = fetch_;
}

Result<std::vector<LayerHit>, HNSWError> search_layer_with_filter(
    const HNSWIndex& index, std::span<const float> query,
    std::span<const std::uint32_t> entry_points, std::size_t ef, std::uint8_t level,
    std::size_t result_limit, NodePredicate predicate) {
  return search_layer_with_filter_t(index, query, entry_points, ef, level, result_limit,
                                    SlotValueFilter{predicate});
}

Result<std::vector<SearchResult>, HNSWError> search_with_filter(const HNSWIndex& index,
                                                                std::span<const float> query,
                                                                std::size_t k, std::size_t ef,
                                                                NodePredicate predicate) {
  return search_with_filter_t(index, query, k, ef, SlotValueFilter{predicate});
}

Result<std::vector<SearchResult>, HNSWError> search_with_filter(
    const HNSWIndex& index, std::span<const float> query, std::size_t k, std::size_t ef,
    const FrozenBitsetFilter& filter) {
  return search_with_filter_t(index, query, k, ef, filter);
}

Result<std::vector<SearchResult>, HNSWError> search_with_filter(
    const HNSWIndex& index, std::span<const float> query, std::size_t k, std::size_t ef,
    const MutableBitsetFilter& filter) {
  return search_with_filter_t(index, query, k, ef, filter);
}

}  // namespace quorvex::hnsw
