#include "tessary/src/indexer/delete_application.h"

namespace tessary::indexer {

TessaryResult<void> advance_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target) {
  if (entry.meta.delete_opstamp() == target) return {};
  if (!entry.alive_bitset && !entry.delete_cursor.load_block_if_required()) return {};
  (void)segment;
  // Segment readers are not part of this library yet.
  return quorvex::make_error(TessaryError::internal_error("Applying deletions needs segment readers."));
}

}  // namespace tessary::indexer
