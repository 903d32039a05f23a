// The hybrid search of `VectorStore`: the planner over the published view
// when there is one, else the dense search (then a brute-force scan) and
// `search_text`, fused the same way.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "src/vector/store/dense_search.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

// Both hybrid searches run this first, whichever path they then take. The dimension is tested
// before the text index, so a query of the wrong length on a store without text search reports the
// dimension error.
StoreResult<void> VectorStore::validate_hybrid_search_preconditions(const Vector& query_vector) const {
  if (query_vector.data.size() != dimensions()) {
    return make_error(StoreError(fmt::format("Query vector dimension {} does not match store dimension {}",
                                             query_vector.data.size(), dimensions())));
  }
  if (!text_.has_index()) return make_error(StoreError(std::string(TEXT_SEARCH_NOT_ENABLED)));
  return {};
}

// Gathers the two ranked lists for the path without a published view. Both are asked for the same
// `fetch_k` hits and both name records by id rather than slot.
StoreResult<std::pair<std::vector<text::VectorHit>, std::vector<text::TextHit>>>
VectorStore::fetch_hybrid_candidates(const Vector& query_vector, std::string_view query_text, std::size_t k,
                                     const std::optional<MetadataFilter>& filter) const {
  const std::size_t fetch_k = hybrid_fetch_count(k, filter.has_value());
  std::vector<text::VectorHit> vector_hits;
  if (filter.has_value()) {
    // The filtered search already returns ids, so its hits need no slot lookup.
    ASSIGN_OR_RETURN(std::vector<SearchResult> found,
                     knn_search_with_filter_ef(query_vector, fetch_k, *filter, std::nullopt));
    vector_hits.reserve(found.size());
    for (SearchResult& hit : found) vector_hits.emplace_back(std::move(hit.id), hit.distance);
  } else {
    // The beam is widened to at least `fetch_k`, since a narrower one could not yield that many
    // hits: a configured 100 with a `fetch_k` of 200 searches with 200, while a `fetch_k` of 50
    // keeps 100.
    ASSIGN_OR_RETURN(const Candidates found,
                     knn_search_ef(query_vector, fetch_k, std::max(hnsw_ef_search(), fetch_k)));
    vector_hits.reserve(found.size());
    for (const auto& [slot, distance] : found) {
      // The range test must come before the cast: slot 4294967301 would otherwise wrap to 5 and
      // name another record. Dropped slots are not replaced, so the list may be shorter than
      // `fetch_k`.
      if (slot > UINT32_MAX || !records_.is_live(static_cast<std::uint32_t>(slot))) continue;
      // The id is read separately from the liveness test, so an empty answer is still handled by
      // dropping the hit.
      std::optional<std::string> id = records_.get_id(static_cast<std::uint32_t>(slot));
      if (id.has_value()) vector_hits.emplace_back(std::move(*id), distance);
    }
  }
  ASSIGN_OR_RETURN(std::vector<text::TextHit> text_hits, search_text(query_text, fetch_k));
  // `search_text` takes no filter, so text hits are filtered only after the fetch and fewer than
  // `fetch_k` may remain.
  if (filter.has_value()) filter_text_hits(records_, *filter, text_hits);
  return std::pair{std::move(vector_hits), std::move(text_hits)};
}

namespace {

// Absent options get the same defaults as the fallback fusion, so both paths weigh the lists with
// equal parameters.
HybridParams hybrid_params(const std::optional<MetadataFilter>& filter, std::optional<float> alpha,
                           std::optional<std::uint64_t> rrf_k) {
  HybridParams params;
  params.alpha = alpha.value_or(DEFAULT_HYBRID_ALPHA);
  params = std::move(params).with_rrf_k(rrf_k.value_or(DEFAULT_RRF_K));
  if (filter.has_value()) params = std::move(params).with_filter(*filter);
  return params;
}

}  // namespace

// The planner points into locals of this call, so `search` must finish with it before returning
// and its result must not refer to it. The return type is deduced, so this definition has to stay
// above its callers.
template <class Search>
auto VectorStore::with_hybrid_planner(const hnsw::PublishedSegmentView& view, Search&& search) const {
  const auto text = text_.shared();
  // Held shared until `search` returns, because the planner and `dense` both read the metadata
  // index throughout.
  std::shared_lock metadata_lock(metadata_mutex_);
  const DenseSearch dense(records_, settings_, metadata_index_, filter_matches_, sparse_);
  const QueryPlanner planner(records_, view, text->index.get(), &metadata_index_, &dense);
  return std::forward<Search>(search)(planner);
}

StoreResult<std::vector<HybridSearchResult>> VectorStore::search_hybrid(
    const Vector& query_vector, std::string_view query_text, std::size_t k,
    const std::optional<MetadataFilter>& filter, std::optional<float> alpha,
    std::optional<std::uint64_t> rrf_k) const {
  TRY(validate_hybrid_search_preconditions(query_vector));
  if (const ViewPtr view = published_view()) {
    return with_hybrid_planner(*view, [&](const QueryPlanner& planner) {
      return planner.search_hybrid(query_vector.data, query_text, k, hybrid_params(filter, alpha, rrf_k));
    });
  }
  ASSIGN_OR_RETURN(auto candidates, fetch_hybrid_candidates(query_vector, query_text, k, filter));
  // Metadata is attached after fusion, so it is looked up for the fused results and not for each
  // candidate.
  return attach_metadata(records_, text::weighted_reciprocal_rank_fusion(
                                       std::move(candidates.first), std::move(candidates.second), k,
                                       rrf_k.value_or(DEFAULT_RRF_K), alpha.value_or(DEFAULT_HYBRID_ALPHA)));
}

// Follows the same two paths as `search_hybrid`, differing only in the subscore variants it calls;
// a change to either path's arguments belongs in both methods.
StoreResult<std::vector<HybridSubscoreResult>> VectorStore::search_hybrid_with_subscores(
    const Vector& query_vector, std::string_view query_text, std::size_t k,
    const std::optional<MetadataFilter>& filter, std::optional<float> alpha,
    std::optional<std::uint64_t> rrf_k) const {
  TRY(validate_hybrid_search_preconditions(query_vector));
  if (const ViewPtr view = published_view()) {
    return with_hybrid_planner(*view, [&](const QueryPlanner& planner) {
      return planner.search_hybrid_with_subscores(query_vector.data, query_text, k,
                                                  hybrid_params(filter, alpha, rrf_k));
    });
  }
  ASSIGN_OR_RETURN(auto candidates, fetch_hybrid_candidates(query_vector, query_text, k, filter));
  return attach_metadata_to_hybrid_results(
      records_, text::weighted_reciprocal_rank_fusion_with_subscores(
                    std::move(candidates.first), std::move(candidates.second), k, rrf_k.value_or(DEFAULT_RRF_K),
                    alpha.value_or(DEFAULT_HYBRID_ALPHA)));
}

}  // namespace quorvex::store
