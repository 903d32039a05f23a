// Applying the deletions queued up to a commit to many segments at once.
//
// A writer with several indexing threads leaves several segments per commit,
// and every one of them must look up every deletion queued after its own
// documents (a text index queues one per document). Run one after the other
// on the updater thread, those lookups are the longest serial part of the
// commit; the segments share nothing but the delete queue, which every
// cursor reads concurrently anyway, so they run side by side.
//
// Each entry ends exactly as `advance_deletes` alone leaves it. The first
// error in entry order is returned, as the serial loop would return it;
// entries after a failed one may have been advanced too (their delete files
// are then unused and collected like any other). An exception thrown while
// applying (a broken invariant) is rethrown on the calling thread after
// every helper thread is joined. When no helper thread can start, the
// calling thread does the work alone.
#pragma once

#include <cstddef>
#include <span>

#include "tessary/src/index/index.h"
#include "tessary/src/indexer/segment_entry.h"

namespace tessary::indexer {

// `advance_deletes` on every entry of `entries` (segments of `index`) up to
// `target`, on at most `max_threads` threads, the calling one included, and
// no more than the entries with heavy deletions to apply: a segment that
// must be opened, or more than `LIGHT_DELETIONS` deletions. A commit without
// any (no deletion, or a few over segments kept open) runs on the calling
// thread alone.
inline constexpr std::size_t LIGHT_DELETIONS = 64;

[[nodiscard]] TessaryResult<void> advance_deletes_of_segments(const Index& index, std::span<SegmentEntry> entries,
                                                              Opstamp target, std::size_t max_threads);

// The threads a commit applies deletions with: the processors this process
// may run on, at most `MAX_NUM_THREAD` (1 when they cannot be known).
[[nodiscard]] std::size_t delete_application_threads() noexcept;

}  // namespace tessary::indexer
