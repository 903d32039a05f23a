/*
 * Answers a range query by walking a slice of the field's term dictionary and gathering the
 * documents of its terms into a bit set. The bounds are turned into dictionary keys once, at
 * construction; each segment then runs the same collection, whether to score or to explain.
 * Nothing is cached, so explaining one document collects the whole range again.
 */
#include "tessary/src/query/inverted_index_range_weight.h"

#include "src/common/result.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/const_scorer.h"
#include "tessary/src/query/term_docs.h"

namespace tessary::query {
namespace {

Bound<std::vector<std::uint8_t>> key_bound(const Bound<Term>& bound) {
  return map_bound(bound, [](const Term& term) {
    const auto bytes = term.serialized_value_bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  });
}

}  // namespace

InvertedIndexRangeWeight::InvertedIndexRangeWeight(Field field, const Bound<Term>& lower_bound,
                                                   const Bound<Term>& upper_bound, std::optional<std::uint64_t> limit)
    : field_(field), lower_bound_(key_bound(lower_bound)), upper_bound_(key_bound(upper_bound)), limit_(limit) {}

TessaryResult<docset::BitSetDocSet> InvertedIndexRangeWeight::matching_docs(const SegmentReader& reader) const {
  BitSet docs = BitSet::with_max_value(reader.max_doc());
  ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted_index, reader.inverted_index(field_));
  auto builder = inverted_index->terms().range();
  // An unbounded side has no value and leaves the stream open at that end.
  if (const auto* key = lower_bound_.value()) {
    if (lower_bound_.is_included()) {
      builder.ge(*key);
    } else {
      builder.gt(*key);
    }
  }
  if (const auto* key = upper_bound_.value()) {
    if (upper_bound_.is_included()) {
      builder.le(*key);
    } else {
      builder.lt(*key);
    }
  }
  ASSIGN_OR_RETURN(auto stream, builder.into_stream());
  // The limit counts terms taken from the stream, not documents, so one frequent term can still
  // add many documents.
  TRY(insert_stream_docs(stream, *inverted_index, docs, limit_));
  return docset::BitSetDocSet(std::move(docs));
}

TessaryResult<std::unique_ptr<Scorer>> InvertedIndexRangeWeight::scorer(const SegmentReader& reader,
                                                                        Score boost) const {
  ASSIGN_OR_RETURN(docset::BitSetDocSet docs, matching_docs(reader));
  return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<docset::BitSetDocSet>>(std::move(docs), boost));
}

TessaryResult<scoring::Explanation> InvertedIndexRangeWeight::explain(const SegmentReader& reader, DocId doc) const {
  ASSIGN_OR_RETURN(docset::BitSetDocSet docs, matching_docs(reader));
  // A doc set only moves forward, so a first match beyond the document is ruled out before
  // seeking. With matches 7 and 9, document 3 fails the first test, and document 8 fails the
  // second because the seek lands on 9.
  if (docs.doc() > doc || docs.seek(doc) != doc) return quorvex::make_error(scoring::does_not_match(doc));
  return scoring::Explanation("RangeQuery", 1.0f);
}

}  // namespace tessary::query
