// The body of one merge, run on a merge thread.
//
// Counts the inputs' live documents from their metas (in 64 bits): none
// gives no segment and writes nothing. Otherwise applies the deletions up
// to `target_opstamp` to the given entries (the caller's copies; the
// registers are untouched), merges the segments of their updated metas into
// a new one and returns its entry: the new meta, the first input's delete
// cursor (positioned after those deletions) and no alive bitset.
//
// Errors: the first of `advance_deletes`, the merger's opening and writing
// and the serializer's creation. The new segment's files then belong to no
// segment and are left for garbage collection. `stop` makes the merger give
// up early ("Segment updater killed").
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "tessary/src/index/index.h"
#include "tessary/src/indexer/index_merger.h"
#include "tessary/src/indexer/segment_entry.h"

namespace tessary::indexer {

// Test hooks called on the merge thread at fixed points of a merge; each may
// block (to pause the merge) or throw.
struct MergeHooks {
  std::function<void()> after_advance_deletes;
  std::function<void()> after_write;
  std::function<void()> before_end_merge;
};

[[nodiscard]] TessaryResult<std::optional<SegmentEntry>> run_merge(const Index& index,
                                                                   std::vector<SegmentEntry> entries,
                                                                   Opstamp target_opstamp, MergeStopFlag stop = nullptr,
                                                                   const MergeHooks* hooks = nullptr);

}  // namespace tessary::indexer
