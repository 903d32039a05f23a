// The top-k collector by BM25 score.
//
// `TopDocs::with_limit(k)` keeps the k best documents of a search;
// `order_by_score` turns it into the collector a searcher runs. Per segment
// it drives the weight's `for_each_pruning` from the lowest finite f32 and
// hands back, after every accepted document, the score a new document must
// beat, so that term and boolean weights can skip blocks that cannot enter
// the result. A segment with deletions filters deleted documents in the
// callback: they never enter the buffer nor change the threshold. The
// per-segment lists (unsorted) are merged in segment order into one list,
// best first, in the `NaturalComparator` order (top_n_computer.h).
//
// Memory follows what can be found, not the limit: a segment's buffer is
// bounded by its max_doc and the merge's by the per-segment totals, so a
// limit of 2^40 costs no more than the matches.
//
// Errors of the weight's walk end the search unchanged. Caller bugs
// (InvariantViolation): a limit of 0 ("Limit must be greater than 0").
//
// A collector is an immutable value; one search may collect its segments
// from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "tessary/src/collector/top_n_computer.h"
#include "tessary/src/core/doc_address.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/weight.h"

namespace tessary::collector {

using ScoredAddress = std::pair<Score, DocAddress>;

// The sort key of a document is its score.
struct SortBySimilarityScore {
  // The best `k` of the segment, unsorted.
  [[nodiscard]] TessaryResult<std::vector<ScoredAddress>> collect_segment_top_k(std::size_t k,
                                                                                const query::Weight& weight,
                                                                                const SegmentReader& reader,
                                                                                std::uint32_t segment_ord) const;
};

class TopBySortKeyCollector {
 public:
  using SegmentFruit = std::vector<ScoredAddress>;
  using Fruit = std::vector<ScoredAddress>;

  [[nodiscard]] TessaryResult<SegmentFruit> collect_segment(const query::Weight& weight, std::uint32_t segment_ord,
                                                            const SegmentReader& reader) const;
  // Best first; the first `offset` entries skipped.
  [[nodiscard]] TessaryResult<Fruit> merge_fruits(std::vector<SegmentFruit> segment_fruits) const;

  [[nodiscard]] std::size_t offset() const noexcept { return offset_; }
  // offset + limit, saturated.
  [[nodiscard]] std::size_t end() const noexcept { return end_; }

 private:
  friend class TopDocs;
  TopBySortKeyCollector(std::size_t offset, std::size_t end) : offset_(offset), end_(end) {}

  SortBySimilarityScore sort_key_computer_;
  std::size_t offset_;
  std::size_t end_;
};

class TopDocs {
 public:
  [[nodiscard]] static TopDocs with_limit(std::size_t limit);
  [[nodiscard]] TopBySortKeyCollector order_by_score() const;

  [[nodiscard]] std::size_t limit() const noexcept { return limit_; }
  [[nodiscard]] std::size_t offset() const noexcept { return offset_; }

 private:
  TopDocs(std::size_t limit, std::size_t offset) : limit_(limit), offset_(offset) {}

  std::size_t limit_;
  std::size_t offset_;
};

}  // namespace tessary::collector
