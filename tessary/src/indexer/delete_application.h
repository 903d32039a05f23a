// Applying queued deletions to a segment.
//
// The rule everywhere: a deletion removes a document only when the
// document's opstamp is lower than the deletion's. `compute_deleted_bitset`
// runs the queued deletions of a cursor, up to and including a target
// opstamp, over one segment and clears the matching documents in an alive
// bitset. `advance_deletes` does that for a segment at commit (or before a
// merge) and, when more documents died than its meta records, writes a new
// delete file "<32 hex digits>.<target>.del" and gives the entry a new meta.
//
// Errors (`TessaryError`): opening the segment reader, running a deletion
// query, and creating, writing or terminating the delete file. After an
// error the entry keeps its meta; a delete file already written stays on
// disk unreferenced until a garbage collection removes it.
//
// Thread safety: both functions work on values the caller owns (the entry,
// the bitset, the cursor) and on immutable segment files; they may run on
// several threads at once for different entries.
#pragma once

#include <optional>
#include <span>

#include "tessary/common/bitset.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/segment_entry.h"

namespace tessary::indexer {

// Which documents of a segment a deletion may remove.
class DocToOpstampMapping {
 public:
  // A new segment: `opstamps[d]` is the opstamp of document d. Borrowed.
  [[nodiscard]] static DocToOpstampMapping with_map(std::span<const Opstamp> opstamps) {
    return DocToOpstampMapping(opstamps);
  }
  // A segment written earlier: every document precedes every deletion still
  // to be applied to it.
  [[nodiscard]] static DocToOpstampMapping none() { return DocToOpstampMapping(std::nullopt); }

  [[nodiscard]] const std::optional<std::span<const Opstamp>>& opstamps() const noexcept { return opstamps_; }

 private:
  explicit DocToOpstampMapping(std::optional<std::span<const Opstamp>> opstamps) : opstamps_(opstamps) {}
  std::optional<std::span<const Opstamp>> opstamps_;
};

// Runs the operations from `cursor` up to and including `target` over the
// segment of `reader`, clearing in `alive` every matching document that
// `mapping` lets the operation remove. The cursor ends before the first
// operation above `target`, or stays at the operation whose query failed.
// True when a bit was cleared (set or not). A matching id beyond `alive` or
// the mapping is DataCorruption.
[[nodiscard]] TessaryResult<bool> compute_deleted_bitset(BitSet& alive, const SegmentReader& reader,
                                                         DeleteCursor& cursor, const DocToOpstampMapping& mapping,
                                                         Opstamp target);

// Applies the operations of the entry's cursor up to `target` to the
// segment: when more documents are dead than its meta records, writes the
// delete file named after `target` and gives the entry the segment's new
// meta. Does nothing (opens no reader) when the meta's delete opstamp is
// already `target`, or when the entry has neither an alive bitset nor a
// pending operation. The entry's alive bitset is left as it was. It reads
// the segment with the entry's kept reader when that reader is current, and
// otherwise opens one and keeps it in the entry.
[[nodiscard]] TessaryResult<void> advance_deletes(const Segment& segment, SegmentEntry& entry, Opstamp target);

// Whether the entry keeps a reader of the segment as its meta describes it.
[[nodiscard]] bool has_current_reader(const SegmentEntry& entry) noexcept;

}  // namespace tessary::indexer
