// `QueryPlanner`: the hybrid plan over a published vector-index view. For
// one request it fetches a widened candidate list from the view and one from
// the text engine (2 × k each, 4 × k with a filter; the vector beam twice
// that), restricts both to records whose metadata the filter matches, fuses
// the two rankings by weighted reciprocal rank fusion and attaches each
// result's metadata.
//
// Beside it, the pieces the store's path without a view shares: the
// text-hit filter, the metadata lookup and the fetch-count arithmetic. The
// products saturate and the vector side is cut to the vectors the view
// holds, so no k, however large, wraps a count or sizes a buffer by it; the
// hits are those the unbounded counts would give.
//
// Given the store's dense search, a filter the metadata index answers is
// answered once and kept, the same entry the dense filtered search serves:
// repeated hybrid searches with one filter build no bitmap. Without it (a
// planner over parts of its own) the filter is answered per search.
//
// A planner borrows the store's parts for one call and must not outlive
// them. The caller holds the store's text lock and metadata lock shared
// throughout (the metadata index is read, the text engine searched). The
// slot predicates it hands the view only read and may run on several pool
// threads at once; everything else runs on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/json_value.h"
#include "src/common/store_error.h"
#include "src/text/fusion.h"
#include "src/text/text_index.h"
#include "src/vector/hnsw/engine_view.h"
#include "src/vector/metadata/metadata_filter.h"
#include "src/vector/metadata/metadata_index.h"
#include "src/vector/store/dense_search.h"
#include "src/vector/store/record_store.h"

namespace quorvex::store {

using metadata::MetadataFilter;

// One result of `search_hybrid`: the id, its fused score and a copy of the
// record's metadata (an empty object when the record has none or is gone).
struct HybridSearchResult {
  std::string id;
  float score = 0.0F;
  Json metadata;
};
// One result of `search_hybrid_with_subscores`.
using HybridSubscoreResult = std::pair<text::HybridResult, Json>;

// The store's answer to a text or hybrid search without a text index.
inline constexpr std::string_view TEXT_SEARCH_NOT_ENABLED = "Text search not enabled. Call enable_text_search() first.";

inline constexpr float DEFAULT_HYBRID_ALPHA = 0.5F;
inline constexpr std::uint64_t DEFAULT_RRF_K = 60;

struct HybridParams {
  float alpha = DEFAULT_HYBRID_ALPHA;
  std::uint64_t rrf_k = DEFAULT_RRF_K;
  // An owned copy: the planner keeps it after the caller's filter is gone.
  std::optional<MetadataFilter> filter;
  // The vector search's beam width; none means twice the fetch count.
  std::optional<std::size_t> ef;

  [[nodiscard]] HybridParams with_rrf_k(std::uint64_t value) && {
    rrf_k = value;
    return std::move(*this);
  }
  [[nodiscard]] HybridParams with_filter(const MetadataFilter& value) && {
    filter = value;
    return std::move(*this);
  }
};

// 2 × k without a filter, 4 × k with one, saturating.
[[nodiscard]] std::size_t hybrid_fetch_count(std::size_t k, bool filtered);

// Keeps, in order, the hits whose id has a live record with metadata that
// `filter` matches; hits without a record or without metadata go.
void filter_text_hits(const RecordStore& records, const MetadataFilter& filter,
                      std::vector<text::TextHit>& hits);

// A copy of the live record's metadata; an empty object when the record has
// none or is not live.
[[nodiscard]] Json metadata_of(const RecordStore& records, std::string_view id);

// The fused pairs (or results with sub-scores) with their metadata, in order.
[[nodiscard]] std::vector<HybridSearchResult> attach_metadata(const RecordStore& records,
                                                              std::vector<text::FusedHit> fused);
[[nodiscard]] std::vector<HybridSubscoreResult> attach_metadata_to_hybrid_results(
    const RecordStore& records, std::vector<text::HybridResult> fused);

class QueryPlanner {
 public:
  QueryPlanner(const RecordStore& records, const hnsw::VectorEngineView& vector_engine,
               const text::TextEngine* text_engine, const metadata::MetadataIndex* metadata_index,
               const DenseSearch* dense_search = nullptr)
      : records_(records),
        vector_engine_(vector_engine),
        text_engine_(text_engine),
        metadata_index_(metadata_index),
        dense_search_(dense_search) {}

  // Errors: "Text search not enabled" without a text engine; the view's
  // error (the text search is then not run); the text search's error.
  [[nodiscard]] StoreResult<std::vector<HybridSearchResult>> search_hybrid(std::span<const float> query_vector,
                                                                           std::string_view query_text, std::size_t k,
                                                                           const HybridParams& params) const;
  [[nodiscard]] StoreResult<std::vector<HybridSubscoreResult>> search_hybrid_with_subscores(
      std::span<const float> query_vector, std::string_view query_text, std::size_t k,
      const HybridParams& params) const;

 private:
  struct Candidates {
    std::vector<text::VectorHit> vector_hits;
    std::vector<text::TextHit> text_hits;
  };
  // The view's `k` nearest, with the places that the graph nodes of deleted
  // or replaced records took filled from further out.
  [[nodiscard]] Result<std::vector<hnsw::EngineSearchResult>, StoreError> unfiltered_vector_hits(
      std::span<const float> query_vector, std::size_t k, std::size_t beam) const;
  [[nodiscard]] StoreResult<Candidates> fetch_candidates(std::span<const float> query_vector,
                                                         std::string_view query_text, std::size_t k,
                                                         const HybridParams& params) const;

  const RecordStore& records_;
  const hnsw::VectorEngineView& vector_engine_;
  const text::TextEngine* text_engine_;
  const metadata::MetadataIndex* metadata_index_;
  // Over the same records and metadata index; the source of kept filter answers.
  const DenseSearch* dense_search_;
};

}  // namespace quorvex::store
