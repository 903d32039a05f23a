// One immutable generation of an index, and everything that answers a query
// over it.
//
// A `SearcherInner` holds the segment readers of every searchable segment
// (in meta.json order: the position is the segment ordinal), one
// document-store reader per segment, the schema, the index handle and the
// generation's tracking handle. A `Searcher` is a shared handle on it:
// copies share the generation, which is released with the last one.
//
// `search` compiles the query into one weight, with BM25 statistics taken
// over all segments (the searcher is its own `Bm25StatisticsProvider`:
// documents and document frequencies include deleted documents, sums are u64
// in segment order), runs the collector over each segment in ordinal order
// through the index's executor, and merges the per-segment results in
// ordinal order. The first error ends the search; no partial result is
// returned. A collector `C` provides
//   TessaryResult<C::SegmentFruit> collect_segment(const Weight&, u32 ord, const SegmentReader&) const
//   TessaryResult<C::Fruit> merge_fruits(std::vector<C::SegmentFruit>) const
//
// Errors: statistics, postings and store errors pass unchanged. Building the
// inner searcher turns a store reader failure into IoError. Caller bugs
// (InvariantViolation): a segment ordinal outside the searcher, and a
// generation whose segment map differs from the readers'.
//
// Thread safety: a searcher is read-only and may be shared between threads;
// segment readers guard their inverted-index cache, store readers their
// block cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <numeric>
#include <span>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "src/common/result.h"
#include "tessary/src/core/doc_address.h"
#include "tessary/src/core/searcher_generation.h"
#include "tessary/src/document/compact_doc.h"
#include "tessary/src/index/executor.h"
#include "tessary/src/index/index.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/scoring/bm25_statistics_provider.h"
#include "tessary/src/query/enable_scoring.h"
#include "tessary/src/query/query.h"
#include "tessary/src/store/store_reader.h"

namespace tessary {

class SearcherInner {
 public:
  [[nodiscard]] static TessaryResult<std::shared_ptr<const SearcherInner>> create(
      Schema schema, Index index, std::vector<SegmentReader> segment_readers, TrackedGeneration generation,
      std::size_t doc_store_cache_num_blocks);

  [[nodiscard]] const Schema& schema() const noexcept { return schema_; }
  [[nodiscard]] const Index& index() const noexcept { return index_; }
  [[nodiscard]] std::span<const SegmentReader> segment_readers() const noexcept { return segment_readers_; }
  [[nodiscard]] std::span<const store::StoreReader> store_readers() const noexcept { return store_readers_; }
  [[nodiscard]] const SearcherGeneration& generation() const noexcept { return *generation_; }

 private:
  SearcherInner(Schema schema, Index index, std::vector<SegmentReader> segment_readers,
                std::vector<store::StoreReader> store_readers, TrackedGeneration generation)
      : schema_(std::move(schema)), index_(std::move(index)), segment_readers_(std::move(segment_readers)),
        store_readers_(std::move(store_readers)), generation_(std::move(generation)) {}

  Schema schema_;
  Index index_;
  std::vector<SegmentReader> segment_readers_;
  std::vector<store::StoreReader> store_readers_;
  TrackedGeneration generation_;
};

class Searcher final : public scoring::Bm25StatisticsProvider {
 public:
  explicit Searcher(std::shared_ptr<const SearcherInner> inner) : inner_(std::move(inner)) {}

  [[nodiscard]] const Schema& schema() const noexcept { return inner_->schema(); }
  [[nodiscard]] const Index& index() const noexcept { return inner_->index(); }
  [[nodiscard]] const SearcherGeneration& generation() const noexcept { return inner_->generation(); }
  [[nodiscard]] std::span<const SegmentReader> segment_readers() const noexcept { return inner_->segment_readers(); }
  [[nodiscard]] const SegmentReader& segment_reader(std::uint32_t segment_ord) const;
  [[nodiscard]] const std::shared_ptr<const SearcherInner>& inner() const noexcept { return inner_; }

  // The stored document at `address`, decoded.
  [[nodiscard]] TessaryResult<document::CompactDoc> doc(DocAddress address) const;

  [[nodiscard]] TessaryResult<std::uint64_t> total_num_tokens(Field field) const override;
  [[nodiscard]] TessaryResult<std::uint64_t> total_num_docs() const override;
  [[nodiscard]] TessaryResult<std::uint64_t> doc_freq(const Term& term) const override;

  template <class C>
  [[nodiscard]] TessaryResult<typename C::Fruit> search(const query::Query& query, const C& collector) const {
    return search_with_statistics_provider(query, collector, *this);
  }

  template <class C>
  [[nodiscard]] TessaryResult<typename C::Fruit> search_with_statistics_provider(
      const query::Query& query, const C& collector, const scoring::Bm25StatisticsProvider& provider) const {
    const auto enable_scoring =
        &provider == this
            ? query::EnableScoring::enabled_from_segment_statistics(provider, this, segment_readers(), schema())
            : query::EnableScoring::enabled_from_statistics_provider(provider, this, schema());
    return search_with_executor(query, collector, index().executor(), enable_scoring);
  }

  template <class C>
  [[nodiscard]] TessaryResult<typename C::Fruit> search_with_executor(
      const query::Query& query, const C& collector, const Executor& executor,
      const query::EnableScoring& enable_scoring) const {
    ASSIGN_OR_RETURN(const std::unique_ptr<query::Weight> weight, query.weight(enable_scoring));
    const std::span<const SegmentReader> readers = segment_readers();
    absl::InlinedVector<std::uint32_t, 8> ords(readers.size());
    std::iota(ords.begin(), ords.end(), std::uint32_t{0});
    const query::Weight& w = *weight;
    ASSIGN_OR_RETURN(
        std::vector<typename C::SegmentFruit> fruits,
        executor.map([&](std::uint32_t& ord) { return collector.collect_segment(w, ord, readers[ord]); },
                     std::span<std::uint32_t>(ords)));
    TRY(w.walk_outcome());
    return collector.merge_fruits(std::move(fruits));
  }

 private:
  std::shared_ptr<const SearcherInner> inner_;
};

}  // namespace tessary
