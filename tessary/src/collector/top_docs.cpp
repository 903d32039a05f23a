/*
 * Finds the best-scoring documents in two stages, both built on a bounded top-n buffer. In each
 * segment, scores flow from the weight into the buffer and its threshold flows back to the weight;
 * the merge then feeds the segment lists through a second buffer, sorts, and cuts off the offset.
 */
#include "tessary/src/collector/top_docs.h"

#include <limits>

#include "src/common/invariant.h"
#include "src/common/result.h"

namespace tessary::collector {
namespace {

constexpr Score LOWEST = std::numeric_limits<Score>::lowest();

}  // namespace

TessaryResult<std::vector<ScoredAddress>> SortBySimilarityScore::collect_segment_top_k(
    std::size_t k, const query::Weight& weight, const SegmentReader& reader, std::uint32_t segment_ord) const {
  TopNComputer<DocId> top_n(k, reader.max_doc());
  if (const auto& alive = reader.alive_bitset()) {
    top_n.set_threshold(LOWEST);
    // Kept outside the callback because a deleted document must still return a threshold to the
    // walk.
    Score threshold = LOWEST;
    TRY(weight.for_each_pruning(LOWEST, reader, [&](DocId doc, Score score) {
      if (!alive->is_alive(doc)) return threshold;
      top_n.push(score, doc);
      threshold = top_n.threshold().value_or(LOWEST);
      return threshold;
    }));
  } else {
    TRY(weight.for_each_pruning(LOWEST, reader, [&](DocId doc, Score score) {
      top_n.push(score, doc);
      return top_n.threshold().value_or(LOWEST);
    }));
  }
  std::vector<ComparableDoc<DocId>> docs = std::move(top_n).into_vec();
  std::vector<ScoredAddress> out;
  out.reserve(docs.size());
  for (const ComparableDoc<DocId>& d : docs) out.emplace_back(d.sort_key, DocAddress{segment_ord, d.doc});
  return out;
}

TessaryResult<TopBySortKeyCollector::SegmentFruit> TopBySortKeyCollector::collect_segment(
    const query::Weight& weight, std::uint32_t segment_ord, const SegmentReader& reader) const {
  // Asks for end_ documents, not just the limit, since a segment cannot tell how many of its own
  // will fall under the offset: offset 10 and limit 5 need up to 15 from each.
  return sort_key_computer_.collect_segment_top_k(end_, weight, reader, segment_ord);
}

TessaryResult<TopBySortKeyCollector::Fruit> TopBySortKeyCollector::merge_fruits(
    std::vector<SegmentFruit> segment_fruits) const {
  if (end_ <= offset_) return Fruit{};
  std::size_t total = 0;
  for (const SegmentFruit& fruit : segment_fruits) total += fruit.size();
  TopNComputer<DocAddress> top_n(end_, total);
  for (const SegmentFruit& fruit : segment_fruits) {
    for (const auto& [score, address] : fruit) top_n.push(score, address);
  }
  std::vector<ComparableDoc<DocAddress>> docs = std::move(top_n).into_sorted_vec();
  Fruit out;
  // The sizes are unsigned: 3 documents with an offset of 5 would wrap to a huge reservation. The
  // loop below then adds nothing and the result is empty.
  if (docs.size() > offset_) out.reserve(docs.size() - offset_);
  for (std::size_t i = offset_; i < docs.size(); ++i) out.emplace_back(docs[i].sort_key, docs[i].doc);
  return out;
}

TopDocs TopDocs::with_limit(std::size_t limit) {
  quorvex::check_invariant(limit > 0, "Limit must be greater than 0");
  return TopDocs(limit, 0);
}

TopBySortKeyCollector TopDocs::order_by_score() const {
  // Compares by subtraction because offset_ + limit_ could itself wrap to a small end and lose
  // results.
  const std::size_t end =
      limit_ > std::numeric_limits<std::size_t>::max() - offset_ ? std::numeric_limits<std::size_t>::max()
                                                                 : offset_ + limit_;
  return TopBySortKeyCollector(offset_, end);
}

}  // namespace tessary::collector
