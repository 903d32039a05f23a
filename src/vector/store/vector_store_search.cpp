// The dense search paths of `VectorStore`: the unfiltered path with
// oversampling and exact rescoring, the filtered path (an exact scan of the
// matching slots when the metadata index answers the filter and the scan is
// the cheaper, else the graph with the answer as a flat bitmap, or with a
// per-record predicate when the index cannot answer), their exact-scan
// fallbacks, and batch search on the oneTBB pool.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "src/common/float_order.h"
#include "src/common/saturating_cast.h"
#include "src/distance/ops.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

namespace {

std::vector<SearchResult> apply_max_distance(std::vector<SearchResult> results,
                                             std::optional<float> max_distance) {
  if (!max_distance.has_value()) return results;
  const float limit = *max_distance;
  // A NaN distance fails the comparison and is dropped; a NaN limit keeps
  // nothing.
  std::erase_if(results, [&](const SearchResult& r) { return !(r.distance <= limit); });
  return results;
}

Candidates to_candidates(const std::vector<hnsw::EngineSearchResult>& hits) {
  Candidates out;
  out.reserve(hits.size());
  for (const auto& hit : hits) out.emplace_back(hit.slot, hit.distance);
  return out;
}

}  // namespace

std::size_t VectorStore::clamp_k(std::size_t k, const ViewPtr& view) const {
  // No search can return more hits than there are slots or graph nodes, so
  // a huge k is cut to that before it sizes any buffer; every hit the
  // unclamped k could find is still found.
  std::size_t cap = std::max<std::size_t>(records_.slot_count(), 1);
  if (view) cap = std::max(cap, view->len());
  return std::min(k, cap);
}

StoreResult<std::vector<SearchResult>> VectorStore::search_with_options(
    const Vector& query, std::size_t k, const std::optional<MetadataFilter>& filter,
    std::optional<std::size_t> ef, std::optional<float> max_distance,
    hnsw::FrozenFanOut fan_out) const {
  if (filter.has_value()) {
    ASSIGN_OR_RETURN(auto results, knn_search_with_filter_ef(query, k, *filter, ef));
    return apply_max_distance(std::move(results), max_distance);
  }
  const std::size_t effective_ef = compute_effective_ef(ef, hnsw_ef_search_.load(), k);
  ASSIGN_OR_RETURN(const Candidates candidates, knn_search_ef(query, k, effective_ef, fan_out));
  std::vector<SearchResult> results = slots_to_search_results(records_, candidates);
  if (results.empty() && records_.len() > 0) {
    // Every hit named a record deleted or replaced since it was indexed.
    results = slots_to_search_results(records_,
                                      brute_force_search(records_, query.data, k, distance_metric_));
  }
  return apply_max_distance(std::move(results), max_distance);
}

StoreResult<Candidates> VectorStore::knn_search_ef(const Vector& query, std::size_t k,
                                                   std::size_t ef,
                                                   hnsw::FrozenFanOut fan_out) const {
  TRY(validate_search_query(distance_metric_, query.data, records_.dimensions(), k));
  const ViewPtr view = published_view();
  k = clamp_k(k, view);
  const bool rescoring = rescore_.load() && pending_quantization_.load();
  std::size_t fetch = k;
  if (rescoring) {
    const float product = std::ceil(static_cast<float>(k) * oversample());
    fetch = std::max(k, saturating_cast<std::size_t>(product));
  }
  ASSIGN_OR_RETURN(Candidates candidates,
                   knn_search_core(view, query.data, fetch, std::max(ef, fetch), fan_out));
  if (!rescoring) return candidates;
  return rescore_results(candidates, query.data, k);
}

StoreResult<Candidates> VectorStore::knn_search_core(const ViewPtr& view,
                                                     std::span<const float> query, std::size_t k,
                                                     std::size_t ef,
                                                     hnsw::FrozenFanOut fan_out) const {
  const bool has_live = records_.len() > 0;
  if (!has_live && (!view || view->is_empty())) return Candidates{};
  if (!view) return brute_force_search(records_, query, k, distance_metric_);
  auto hits = view->search_values_checked(query, k, ef, fan_out);
  if (!hits) return make_error(StoreError::wrap("Engine search failed: ", hits.error()));
  if (hits->empty() && has_live) return brute_force_search(records_, query, k, distance_metric_);
  return to_candidates(*hits);
}

Candidates VectorStore::rescore_results(const Candidates& candidates, std::span<const float> query,
                                        std::size_t k) const {
  const float query_norm = std::sqrt(distance::norm_squared(query));
  Candidates rescored;
  rescored.reserve(candidates.size());
  for (const auto& [slot, approximate] : candidates) {
    if (slot > UINT32_MAX || !records_.is_live(static_cast<std::uint32_t>(slot))) continue;
    records_.with_vector_by_slot(
        static_cast<std::uint32_t>(slot), [&](std::optional<std::span<const float>> vector) {
          // A record of another length than the query (a damaged vectors
          // file) cannot be measured; it is dropped like a missing one.
          if (!vector.has_value() || vector->size() != query.size()) return;
          rescored.emplace_back(slot, compute_distance(distance_metric_, query, *vector, query_norm));
        });
  }
  std::stable_sort(rescored.begin(), rescored.end(), [](const auto& a, const auto& b) {
    return total_less_nan_last(a.second, b.second);
  });
  if (rescored.size() > k) rescored.resize(k);
  return rescored;
}

StoreResult<std::vector<SearchResult>> VectorStore::knn_search_with_filter_ef(
    const Vector& query, std::size_t k, const MetadataFilter& filter,
    std::optional<std::size_t> ef) const {
  TRY(validate_search_query(distance_metric_, query.data, records_.dimensions(), k));
  const ViewPtr view = published_view();
  k = clamp_k(k, view);
  const std::size_t effective_ef = compute_effective_ef(ef, hnsw_ef_search_.load(), k);
  std::shared_lock metadata_lock(metadata_mutex_);
  return knn_search_filtered_core(view, query.data, k, effective_ef, filter);
}

StoreResult<std::vector<SearchResult>> VectorStore::knn_search_filtered_core(
    const ViewPtr& view, std::span<const float> query, std::size_t k, std::size_t ef,
    const MetadataFilter& filter) const {
  const FilterMatchKey key{metadata_index_.generation(), records_.slot_count(),
                           records_.deleted_count()};
  const std::shared_ptr<const FilterMatches> matches =
      filter_matches_.get_or_build(filter, key, [&] {
        FilterMatches built;
        std::optional<RoaringBitmap> bitmap = filter.evaluate_bitmap(metadata_index_);
        if (!bitmap.has_value()) {
          built.answered = false;
          return built;
        }
        // Liveness is folded in once here, so the graph's test per node is
        // one bit, with no lock.
        built.live = live_matches(records_, *bitmap);
        built.count = built.live.cardinality();
        built.bits = SlotBitset::from_bitmap(built.live, key.slot_count);
        return built;
      });
  if (matches->answered) return knn_search_bitmap_core(view, query, k, ef, *matches);
  if (view && !view->is_empty()) {
    // Only reads, so pool threads searching frozen segments in parallel may
    // call it at once. The tombstones are read once per search, and each
    // test reads the record's metadata where it lies: one shared lock,
    // nothing copied.
    const RoaringBitmap deleted = records_.deleted_bitmap();
    const std::uint32_t slot_count = records_.slot_count();
    const hnsw::SlotPredicate predicate = [&](std::uint32_t slot) {
      if (slot >= slot_count || deleted.contains(slot)) return false;
      return records_.with_metadata_by_slot(slot, [&](const std::optional<Json>* metadata) {
        return filter.matches(metadata != nullptr && metadata->has_value() ? **metadata
                                                                           : default_metadata());
      });
    };
    auto hits = view->search_with_filter(query, k, ef, predicate);
    if (!hits) return make_error(StoreError(hits.error()));
    std::vector<SearchResult> results = slots_to_search_results(records_, to_candidates(*hits));
    if (!results.empty()) return results;
  }
  return slots_to_search_results(
      records_, brute_force_filtered(records_, query, k, distance_metric_, filter, std::nullopt));
}

StoreResult<std::vector<SearchResult>> VectorStore::knn_search_bitmap_core(
    const ViewPtr& view, std::span<const float> query, std::size_t k, std::size_t ef,
    const FilterMatches& matches) const {
  const bool has_graph = view && !view->is_empty();
  if (!has_graph ||
      exact_scan_is_cheaper(matches.count, records_.dimensions(), view->len(), ef)) {
    // The top k of the matching records themselves, exact, at about the
    // graph's cost or less.
    return slots_to_search_results(records_,
                                   matches.exact_top_k(records_, query, k, distance_metric_));
  }
  auto hits = view->search_with_filter(query, k, ef, matches.bits);
  if (!hits) return make_error(StoreError(hits.error()));
  std::vector<SearchResult> results = slots_to_search_results(records_, to_candidates(*hits));
  if (!results.empty()) return results;
  return slots_to_search_results(records_,
                                 matches.exact_top_k(records_, query, k, distance_metric_));
}

std::vector<StoreResult<std::vector<SearchResult>>> VectorStore::search_batch_with_filter(
    std::span<const Vector> queries, std::size_t k, std::optional<std::size_t> ef,
    const std::optional<MetadataFilter>& filter, std::optional<float> max_distance) const {
  std::vector<StoreResult<std::vector<SearchResult>>> outcomes(
      queries.size(), StoreResult<std::vector<SearchResult>>(std::vector<SearchResult>{}));
  // The caller holds the database lock: the pool region is isolated.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(std::size_t{0}, queries.size(), [&](std::size_t i) {
      outcomes[i] =
          search_with_options(queries[i], k, filter, ef, max_distance, hnsw::FrozenFanOut::Sequential);
    });
  });
  return outcomes;
}

}  // namespace quorvex::store
