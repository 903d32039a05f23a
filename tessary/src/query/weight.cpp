/*
 * Gives weights without walks of their own a default for each: build a scorer at boost 1.0, then
 * drive it to its end through the shared loops.
 */
#include "tessary/src/query/weight.h"

#include "src/common/result.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/docset_loops.h"

namespace tessary::query {

TessaryResult<std::uint32_t> Weight::count(const SegmentReader& reader) const {
  ASSIGN_OR_RETURN(std::unique_ptr<Scorer> s, scorer(reader, 1.0f));
  if (const auto& alive = reader.alive_bitset()) return s->count(*alive);
  return s->count_including_deleted();
}

TessaryResult<void> Weight::for_each(const SegmentReader& reader, ScoredDocCallback callback) const {
  ASSIGN_OR_RETURN(std::unique_ptr<Scorer> s, scorer(reader, 1.0f));
  // No error comes back from the loop, so a scorer that gave up early looks finished here; only
  // walk_outcome can tell the difference.
  for_each_scorer(*s, callback);
  return {};
}

TessaryResult<void> Weight::for_each_no_score(const SegmentReader& reader, DocBlockCallback callback) const {
  ASSIGN_OR_RETURN(std::unique_ptr<Scorer> s, scorer(reader, 1.0f));
  // Blocks may be views of this local buffer, so a callback that keeps ids must copy them.
  docset::CollectBlock buffer{};
  for_each_docset_buffered(*s, buffer, callback);
  return {};
}

TessaryResult<void> Weight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                             PruningCallback callback) const {
  ASSIGN_OR_RETURN(std::unique_ptr<Scorer> s, scorer(reader, 1.0f));
  for_each_pruning_scorer(*s, threshold, callback);
  return {};
}

}  // namespace tessary::query
