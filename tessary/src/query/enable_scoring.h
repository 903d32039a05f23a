// Whether a query is compiled with scores, and where their statistics come
// from.
//
// `Enabled` carries the statistics provider (and the searcher, when the
// weight is built for one); `Disabled` needs only the schema (and may name
// the searcher). Both give the schema the query is compiled against.
//
// A small value that borrows the provider and the searcher: both must
// outlive it and every weight built from it. One thread.
#pragma once

#include <optional>
#include <span>

#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/scoring/bm25_statistics_provider.h"
#include "tessary/src/schema/schema.h"

namespace tessary {
class Searcher;
}  // namespace tessary

namespace tessary::query {

class EnableScoring {
 public:
  // Scores on, statistics from `provider`, for the index of `schema`.
  [[nodiscard]] static EnableScoring enabled_from_statistics_provider(const scoring::Bm25StatisticsProvider& provider,
                                                                      const Searcher* searcher, Schema schema) {
    return EnableScoring(&provider, searcher, std::move(schema));
  }
  // Scores on, statistics from `provider`, which takes a term's document
  // frequency as the sum of its frequencies in `segments`, in order, read
  // from each segment's term dictionary (a searcher that is its own
  // provider): a weight may then read those frequencies itself and keep
  // each segment's term entry for its postings.
  [[nodiscard]] static EnableScoring enabled_from_segment_statistics(const scoring::Bm25StatisticsProvider& provider,
                                                                     const Searcher* searcher,
                                                                     std::span<const SegmentReader> segments,
                                                                     Schema schema) {
    EnableScoring scoring(&provider, searcher, std::move(schema));
    scoring.statistics_segments_ = segments;
    return scoring;
  }
  // Scores off: a count or a deletion.
  [[nodiscard]] static EnableScoring disabled_from_schema(Schema schema) {
    return EnableScoring(nullptr, nullptr, std::move(schema));
  }
  [[nodiscard]] static EnableScoring disabled(Schema schema, const Searcher* searcher) {
    return EnableScoring(nullptr, searcher, std::move(schema));
  }

  [[nodiscard]] bool is_scoring_enabled() const noexcept { return statistics_provider_ != nullptr; }
  [[nodiscard]] const Schema& schema() const noexcept { return schema_; }
  // Null when scoring is off.
  [[nodiscard]] const scoring::Bm25StatisticsProvider* statistics_provider() const noexcept {
    return statistics_provider_;
  }
  // Null when the weight is built without a searcher.
  [[nodiscard]] const Searcher* searcher() const noexcept { return searcher_; }
  // The segments whose term dictionaries the provider's document
  // frequencies sum; empty unless built by `enabled_from_segment_statistics`.
  [[nodiscard]] std::span<const SegmentReader> statistics_segments() const noexcept { return statistics_segments_; }

 private:
  EnableScoring(const scoring::Bm25StatisticsProvider* provider, const Searcher* searcher, Schema schema)
      : statistics_provider_(provider), searcher_(searcher), schema_(std::move(schema)) {}

  const scoring::Bm25StatisticsProvider* statistics_provider_;
  const Searcher* searcher_;
  std::span<const SegmentReader> statistics_segments_;
  Schema schema_;
};

}  // namespace tessary::query
