#include "src/vector/store/dense_search.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include "src/common/float_order.h"
#include "src/distance/ops.h"
#include "src/vector/hnsw/filtered_search.h"

namespace quorvex::store {

namespace {

Candidates to_candidates(const std::vector<hnsw::EngineSearchResult>& hits) {
  Candidates out;
  out.reserve(hits.size());
  for (const auto& hit : hits) out.emplace_back(hit.slot, hit.distance);
  return out;
}

}  // namespace

bool DenseSearch::codes_after_probe(const FilterMatches& matches, std::size_t graph_nodes,
                                    bool repeated) const {
  return repeated && matches.scans_codes(settings_.metric, records_.dimensions()) &&
         static_cast<double>(matches.count) > POST_FILTER_SHARE * static_cast<double>(graph_nodes);
}

DenseSearch::PostFilterProbe DenseSearch::post_filter_probe(const ViewPtr& view,
                                                            std::span<const float> query,
                                                            std::size_t k, std::size_t ef,
                                                            const FilterMatches& matches) const {
  // The first search of the graph's post-filter, over the whole view: the
  // same fetch and beam, and the same test of whether its matches answer.
  const std::size_t nodes = view->len();
  const float share = static_cast<float>(static_cast<double>(matches.count) / static_cast<double>(nodes));
  const hnsw::PostFilterSchedule schedule(k, ef, share, nodes);
  auto hits = view->search_values_checked(query, schedule.fetch(), schedule.ef(), hnsw::FrozenFanOut::Auto);
  if (!hits) return PostFilterProbe{make_error(std::move(hits).error()), false};
  Candidates kept;
  std::size_t reach = 0;
  for (const hnsw::EngineSearchResult& hit : *hits) {
    if (kept.size() >= k) break;
    ++reach;
    if (matches.bits.contains(hit.slot)) kept.emplace_back(hit.slot, hit.distance);
  }
  const bool answered = !hnsw::post_filter_needs_wider_search(kept.size(), k, reach, hits->size());
  return PostFilterProbe{std::move(kept), answered};
}

std::optional<Candidates> DenseSearch::exact_if_cheaper(std::size_t graph_nodes,
                                                        std::span<const float> query, std::size_t k,
                                                        std::size_t ef,
                                                        const FilterMatches& matches) const {
  if (query.size() != records_.dimensions()) return std::nullopt;
  if (!std::all_of(query.begin(), query.end(), [](float v) { return std::isfinite(v); })) {
    return std::nullopt;
  }
  if (settings_.metric == Metric::Cosine && !(distance::norm_squared(query) > 0.0f)) return std::nullopt;
  const bool repeated = matches.note_search();
  const ScanSource source = matches.scan_source(settings_.metric, records_.dimensions(), repeated);
  if (!exact_scan_is_cheaper(matches.count, records_.dimensions(), graph_nodes, ef, source)) {
    return std::nullopt;
  }
  return matches.exact_top_k(records_, query, k, settings_.metric, repeated);
}

std::size_t DenseSearch::clamp_k(std::size_t k, const ViewPtr& view) const {
  // No search can return more hits than there are slots or graph nodes, so
  // a huge k is cut to that before it sizes any buffer; every hit the
  // unclamped k could find is still found.
  std::size_t cap = std::max<std::size_t>(records_.slot_count(), 1);
  if (view) cap = std::max(cap, view->len());
  return std::min(k, cap);
}

Candidates DenseSearch::exact_scan(std::span<const float> query, std::size_t k) const {
  return brute_force_search_indexable(records_, query, k, settings_.metric, sparse_.slots());
}

StoreResult<Candidates> DenseSearch::knn_search_core(const ViewPtr& view,
                                                     std::span<const float> query, std::size_t k,
                                                     std::size_t ef,
                                                     hnsw::FrozenFanOut fan_out,
                                                     const hnsw::SegmentDescent* descent) const {
  const bool has_live = records_.len() > 0;
  if (!has_live && (!view || view->is_empty())) return Candidates{};
  if (!view) return brute_force_search(records_, query, k, settings_.metric);
  auto hits = view->search_values_checked(query, k, ef, fan_out, descent);
  if (!hits) return make_error(StoreError::wrap("Engine search failed: ", hits.error()));
  if (hits->empty() && has_live) return brute_force_search(records_, query, k, settings_.metric);
  return to_candidates(*hits);
}

Candidates DenseSearch::rescore_results(const Candidates& candidates, std::span<const float> query,
                                        std::size_t k) const {
  const float query_norm = std::sqrt(distance::norm_squared(query));
  Candidates rescored;
  rescored.reserve(candidates.size());
  std::vector<float> vector;
  for (const auto& [slot, approximate] : candidates) {
    if (slot > UINT32_MAX || !records_.is_live(static_cast<std::uint32_t>(slot))) continue;
    // A copy: a row the vectors file serves is read from the file, so the
    // candidates of many searches leave none of its pages resident.
    if (!records_.read_vector_by_slot(static_cast<std::uint32_t>(slot), vector)) continue;
    // A record of another length than the query (a damaged vectors file)
    // cannot be measured; it is dropped like a missing one.
    if (vector.size() != query.size()) continue;
    rescored.emplace_back(slot, compute_distance(settings_.metric, query, vector, query_norm));
  }
  std::stable_sort(rescored.begin(), rescored.end(), [](const auto& a, const auto& b) {
    return total_less_nan_last(a.second, b.second);
  });
  if (rescored.size() > k) rescored.resize(k);
  return rescored;
}

std::shared_ptr<const FilterMatches> DenseSearch::filter_matches(const MetadataFilter& filter) const {
  const FilterMatchKey key{metadata_index_.generation(), records_.slot_count(),
                           records_.deleted_count()};
  return filter_matches_.get_or_build(filter, key, [&] {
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
}

StoreResult<std::vector<SearchResult>> DenseSearch::knn_search_filtered_core(
    const ViewPtr& view, std::span<const float> query, std::size_t k, std::size_t ef,
    const MetadataFilter& filter) const {
  const std::shared_ptr<const FilterMatches> matches = filter_matches(filter);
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
      records_, brute_force_filtered(records_, query, k, settings_.metric, filter, std::nullopt));
}

StoreResult<std::vector<SearchResult>> DenseSearch::knn_search_bitmap_core(
    const ViewPtr& view, std::span<const float> query, std::size_t k, std::size_t ef,
    const FilterMatches& matches) const {
  const bool has_graph = view && !view->is_empty();
  const bool repeated = matches.note_search();
  const ScanSource source = matches.scan_source(settings_.metric, records_.dimensions(), repeated);
  if (!has_graph || exact_scan_is_cheaper(matches.count, records_.dimensions(), view->len(), ef, source)) {
    // The top k of the matching records themselves, exact, at about the
    // graph's cost or less.
    return slots_to_search_results(
        records_, matches.exact_top_k(records_, query, k, settings_.metric, repeated));
  }
  if (codes_after_probe(matches, view->len(), repeated)) {
    // A filter admitting most records is post-filtered by the graph, which
    // is as cheap as an unfiltered search while the query's neighbourhood
    // holds matches, and widens its search many times over when the
    // matches lie away from the query (an attribute that follows the
    // vectors): 2 to 3 ms against 0.1 ms on 100,000 nodes at selectivity
    // 0.5. That first search is made here; when it cannot answer, the
    // coded scan of the matches costs less than the wider searches
    // (0.5 ms there) and is exact. Once the matches are grouped, their
    // groups tell before any search whether the query lies apart from all
    // but a few of them (the first search could not answer it: its
    // neighbourhood holds fewer than k matches), and how many rows the scan
    // would read: a query among its matches reads a group or two, a few
    // hundred rows (0.03 ms against 0.05 to 0.1 ms for that first search
    // there). Either way the scan answers at once. The rows are costed as a
    // plain scan's, as for every filter this permissive. Measured with the
    // half of 100,000 rows lying together (k 10, ef 100, grouped block):
    // every query already scanned first, 62 of 200 lying apart (about
    // 0.4 ms, where the first search answered 1 of them) and the rest
    // reading a median of 425 rows (0.08 ms, against 0.11 ms for that first
    // search, which answered 113 of 138); choosing per query whichever
    // answers sooner would have saved 2 % of the time, so the crossing
    // stays where it is.
    const std::optional<CodedRows::Outlook> outlook = matches.scan_outlook(query, k);
    const bool scan_first =
        outlook.has_value() &&
        (outlook->apart || exact_scan_is_cheaper(outlook->rows_read, records_.dimensions(), view->len(), ef,
                                                 ScanSource::Records));
    if (!scan_first) {
      PostFilterProbe probe = post_filter_probe(view, query, k, ef, matches);
      if (!probe.hits) return make_error(std::move(probe.hits).error());
      if (probe.answered) return slots_to_search_results(records_, *probe.hits);
    }
    return slots_to_search_results(
        records_, matches.exact_top_k(records_, query, k, settings_.metric, repeated));
  }
  auto hits = view->search_with_filter(query, k, ef, matches.bits);
  if (!hits) return make_error(StoreError(hits.error()));
  std::vector<SearchResult> results = slots_to_search_results(records_, to_candidates(*hits));
  if (!results.empty()) return results;
  return slots_to_search_results(
      records_, matches.exact_top_k(records_, query, k, settings_.metric, repeated));
}

}  // namespace quorvex::store
