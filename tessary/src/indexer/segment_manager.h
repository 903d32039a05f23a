// The segment updater's two registers: segments committed (named in
// meta.json after the next save) and segments registered since the last
// commit. A segment id is in at most one of them.
//
// Thread safety: one reader-writer lock guards both registers; every method
// takes it for its own duration only and never across file I/O. Changes are
// made by the segment updater's tasks alone.
#pragma once

#include <shared_mutex>
#include <vector>

#include "tessary/src/indexer/segment_register.h"

namespace tessary::indexer {

class SegmentManager {
 public:
  // `metas` committed, each with a copy of `cursor` and no alive bitset;
  // nothing uncommitted.
  SegmentManager(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor);

  // Copies of every entry: the uncommitted ones first, then the committed.
  [[nodiscard]] std::vector<SegmentEntry> segment_entries() const;
  // Registers `entry` as uncommitted.
  void add_segment(SegmentEntry entry);
  // Empties both registers and makes `entries` the committed ones.
  void commit(std::vector<SegmentEntry> entries);
  // Drops committed segments without an alive document, then copies the
  // metas of the committed ones, in register order.
  [[nodiscard]] std::vector<SegmentMeta> committed_segment_metas();
  // Metas of the uncommitted register, in register order.
  [[nodiscard]] std::vector<SegmentMeta> uncommitted_segment_metas() const;

 private:
  struct SegmentRegisters {
    SegmentRegister uncommitted;
    SegmentRegister committed;
  };

  mutable std::shared_mutex mutex_;
  SegmentRegisters registers_;
};

}  // namespace tessary::indexer
