// One segment as the segment updater knows it.
//
// `meta` names the segment's files and counts its deletions; `alive_bitset`
// holds the documents that survived the deletions applied when a worker
// built the segment (none for segments loaded from meta.json or untouched by
// deletions; applying deletions later leaves it as it was); `delete_cursor`
// stands after the last deletion applied to the segment. A copy copies the
// bitset's words and shares the cursor's block but advances on its own.
// `reader`, when set, is a reader of the segment as `meta` describes it,
// kept so that applying the next deletions need not open the segment again;
// copies share it (a reader is immutable and may be shared by threads).
//
// A plain value; one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "tessary/common/bitset.h"
#include "tessary/src/index/segment_meta.h"
#include "tessary/src/indexer/delete_queue.h"

namespace tessary {
class SegmentReader;
}  // namespace tessary

namespace tessary::indexer {

struct SegmentEntry {
  SegmentEntry(SegmentMeta meta, DeleteCursor delete_cursor, std::optional<BitSet> alive_bitset)
      : meta(std::move(meta)), alive_bitset(std::move(alive_bitset)), delete_cursor(std::move(delete_cursor)) {}

  [[nodiscard]] const SegmentId& segment_id() const noexcept { return meta.id(); }

  SegmentMeta meta;
  std::optional<BitSet> alive_bitset;
  DeleteCursor delete_cursor;
  std::shared_ptr<const SegmentReader> reader;
};

}  // namespace tessary::indexer
