// `DenseSearch`: the graph side of the store's dense search, over the view a
// search loaded once: the graph search with its exact-scan fallbacks, the
// exact rescoring of oversampled SQ8 hits, and the filtered search (an exact
// scan of the matching slots when the metadata index answers the filter and
// the scan is the cheaper, else the graph with the answer as a flat bitmap,
// or with a per-record predicate when the index cannot answer).
//
// A value borrows the store's records, index settings, metadata index and
// kept filter answers for one call and must not outlive them. Its steps read
// the records through their own locks and the filter answers under that
// cache's lock; `knn_search_filtered_core` reads the metadata index, so its
// caller holds the store's metadata lock at least shared throughout. Any
// number of searches run at once. Queries have passed `validate_search_query`.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "src/common/store_error.h"
#include "src/vector/hnsw/published_view.h"
#include "src/vector/metadata/metadata_filter.h"
#include "src/vector/metadata/metadata_index.h"
#include "src/vector/store/filter_match_cache.h"
#include "src/vector/store/index_settings.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/search.h"
#include "src/vector/store/sparse_cell.h"

namespace quorvex::store {

class DenseSearch {
 public:
  using ViewPtr = hnsw::ViewPtr;

  DenseSearch(const RecordStore& records, const IndexSettings& settings,
              const metadata::MetadataIndex& metadata_index, FilterMatchCache& filter_matches,
              const SparseCell& sparse)
      : records_(records),
        settings_(settings),
        metadata_index_(metadata_index),
        filter_matches_(filter_matches),
        sparse_(sparse) {}

  // k cut to what any search could return: the slot count or the graph's size.
  [[nodiscard]] std::size_t clamp_k(std::size_t k, const ViewPtr& view) const;
  // The graph's k nearest (slot, distance) at `ef`; an exact scan without a graph, or when the graph finds
  // nothing while live records exist ("Engine search failed: {}" when the graph refuses the query).
  // `descent` as for `PublishedSegmentView::search_values_checked`.
  [[nodiscard]] StoreResult<Candidates> knn_search_core(const ViewPtr& view, std::span<const float> query,
                                                        std::size_t k, std::size_t ef,
                                                        hnsw::FrozenFanOut fan_out,
                                                        const hnsw::SegmentDescent* descent = nullptr) const;
  // The exact k nearest of the live records the index can hold: a record
  // an index build leaves out (a sparse vector over zeros) is left out here
  // too, as this scan stands in for the index when its places run short.
  [[nodiscard]] Candidates exact_scan(std::span<const float> query, std::size_t k) const;
  // The candidates' exact distances, nearest k first; slots no longer live are dropped.
  [[nodiscard]] Candidates rescore_results(const Candidates& candidates, std::span<const float> query,
                                           std::size_t k) const;
  // The live slots `filter` selects, kept for the next searches with it; `answered` false when the
  // metadata index cannot answer it. The caller holds the metadata lock at least shared.
  [[nodiscard]] std::shared_ptr<const FilterMatches> filter_matches(const MetadataFilter& filter) const;
  // The filtered search; the caller holds the metadata lock at least shared.
  [[nodiscard]] StoreResult<std::vector<SearchResult>> knn_search_filtered_core(const ViewPtr& view,
                                                                                std::span<const float> query,
                                                                                std::size_t k, std::size_t ef,
                                                                                const MetadataFilter& filter) const;
  // The exact k nearest of a kept filter's matches, when scoring them costs less than a filtered graph
  // search of `graph_nodes` nodes at `ef` (the choice the filtered search makes); nothing otherwise, and
  // nothing for a query the graph would refuse (a non-finite value, a zero cosine query), whose error
  // the graph search reports.
  [[nodiscard]] std::optional<Candidates> exact_if_cheaper(std::size_t graph_nodes, std::span<const float> query,
                                                           std::size_t k, std::size_t ef,
                                                           const FilterMatches& matches) const;
  // The filtered search when the metadata index answers the filter: an exact scan of the live matching
  // slots when that is cheaper than the graph, else the graph searched with the slots as a flat bitmap.
  [[nodiscard]] StoreResult<std::vector<SearchResult>> knn_search_bitmap_core(const ViewPtr& view,
                                                                              std::span<const float> query,
                                                                              std::size_t k, std::size_t ef,
                                                                              const FilterMatches& matches) const;

 private:
  // The first search of a post-filter made by the store: the matching hits
  // and whether they answer the query.
  struct PostFilterProbe {
    StoreResult<Candidates> hits;
    bool answered = false;
  };
  // Whether a filter admitting most records goes to the coded scan when the
  // probe cannot answer.
  [[nodiscard]] bool codes_after_probe(const FilterMatches& matches, std::size_t graph_nodes,
                                       bool repeated) const;
  [[nodiscard]] PostFilterProbe post_filter_probe(const ViewPtr& view, std::span<const float> query,
                                                  std::size_t k, std::size_t ef,
                                                  const FilterMatches& matches) const;

  const RecordStore& records_;
  const IndexSettings& settings_;
  const metadata::MetadataIndex& metadata_index_;
  FilterMatchCache& filter_matches_;
  const SparseCell& sparse_;
};

}  // namespace quorvex::store
