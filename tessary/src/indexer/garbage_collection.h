// Removing the index files that no segment needs any more.
//
// Only files the managed directory created are candidates; a file is
// removed when no segment meta still held anywhere in the process (register
// entries, the active meta, searchers, running merges, segments being
// written) names it. "meta.json" always lives; ".managed.json" and the lock
// files are never managed. A file already gone counts as deleted.
//
// Errors: the managed directory's (`LockFailure` without ".tessary-meta.lock",
// `IoError` when the registry cannot be saved). Callers ignore them: the next
// collection tries again.
//
// Runs on the segment updater thread only, so collections never overlap.
#pragma once

#include "tessary/src/directory/managed_directory.h"
#include "tessary/src/indexer/segment_updater.h"

namespace tessary::indexer {

[[nodiscard]] quorvex::Result<GarbageCollectionResult, TessaryError> garbage_collect_files(
    const SegmentUpdater& segment_updater);

}  // namespace tessary::indexer
