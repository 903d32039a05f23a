// The weight contract: a query compiled for one search, shared read-only by
// the work on every segment of it.
//
// For one segment a weight builds a scorer, explains a document's score,
// counts matches, or walks the segment itself and reports matches to a
// callback. It holds no per-segment state. The walking operations have
// defaults built on `scorer(reader, 1.0)` (its error returned unchanged):
// `count` counts alive documents (all of them without an alive set),
// `for_each` reports (doc, score) for every document, `for_each_no_score`
// reports blocks of at most 64 ids (the last one possibly empty), and
// `for_each_pruning` reports documents scoring strictly above a threshold
// that each report replaces.
//
// A scorer that gives up a walk (a phrase whose carried slop would need too
// much work) ends it at TERMINATED and tells its weight; `walk_outcome`,
// asked once the segments are walked, turns that into the search's error.
//
// Callbacks are borrowed for the call and run on the calling thread. A
// weight may serve several segments from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <absl/functional/function_ref.h>

#include "tessary/src/error/tessary_error.h"
#include "tessary/src/scoring/explanation.h"
#include "tessary/src/query/scorer.h"

namespace tessary {
class SegmentReader;
}  // namespace tessary

namespace tessary::query {

using ScoredDocCallback = absl::FunctionRef<void(DocId, Score)>;
using DocBlockCallback = absl::FunctionRef<void(std::span<const DocId>)>;
// Returns the new threshold.
using PruningCallback = absl::FunctionRef<Score(DocId, Score)>;

class Weight {
 public:
  Weight() = default;
  virtual ~Weight() = default;

  // A scorer over the segment whose scores are multiplied by `boost`.
  [[nodiscard]] virtual TessaryResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                                      Score boost) const = 0;
  [[nodiscard]] virtual TessaryResult<scoring::Explanation> explain(const SegmentReader& reader, DocId doc) const = 0;
  [[nodiscard]] virtual TessaryResult<std::uint32_t> count(const SegmentReader& reader) const;
  [[nodiscard]] virtual TessaryResult<void> for_each(const SegmentReader& reader, ScoredDocCallback callback) const;
  [[nodiscard]] virtual TessaryResult<void> for_each_no_score(const SegmentReader& reader,
                                                              DocBlockCallback callback) const;
  [[nodiscard]] virtual TessaryResult<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                                             PruningCallback callback) const;
  // The error of a walk that one of this weight's scorers (or its inner
  // weights') gave up; nothing otherwise.
  [[nodiscard]] virtual TessaryResult<void> walk_outcome() const { return {}; }

 protected:
  // Concrete weights may be moved and copied, never through the interface.
  Weight(const Weight&) = default;
  Weight& operator=(const Weight&) = default;
  Weight(Weight&&) = default;
  Weight& operator=(Weight&&) = default;
};

}  // namespace tessary::query
