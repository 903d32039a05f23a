/*
 * Has the index's managed directory collect unneeded files; the updater's files are listed when
 * the directory calls back.
 */
#include "tessary/src/indexer/garbage_collection.h"

namespace tessary::indexer {

quorvex::Result<GarbageCollectionResult, TessaryError> garbage_collect_files(const SegmentUpdater& segment_updater) {
  const ManagedDirectory directory = segment_updater.index().directory();
  return directory.garbage_collect([&segment_updater] { return segment_updater.list_files(); });
}

}  // namespace tessary::indexer
