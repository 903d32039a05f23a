// The segment updater's two registers: segments committed (named in
// meta.json after the next save) and segments registered since the last
// commit. A segment id is in at most one of them.
//
// Thread safety: one reader-writer lock guards both registers; every method
// takes it for its own duration only and never across file I/O. Changes are
// made by the segment updater's tasks alone.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "tessary/src/error/tessary_error.h"
#include "tessary/src/indexer/segment_register.h"

namespace tessary::indexer {

// The register in which every segment of a merge was found.
enum class SegmentsStatus : std::uint8_t { Committed = 0, Uncommitted = 1 };

inline constexpr const char* MERGE_SEGMENTS_NOT_IN_ONE_REGISTER =
    "Merge operation sent for segments that are not all uncommitted or committed.";
inline constexpr const char* MERGED_SEGMENTS_NOT_FOUND =
    "The segments that were merged could not be found in the SegmentManager. This is not necessarily a bug, and "
    "can happen after a rollback for instance.";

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

  // Metas of the segments not in `in_merge`: committed, then uncommitted.
  [[nodiscard]] std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> get_mergeable_segments(
      const absl::flat_hash_set<SegmentId>& in_merge) const;
  // Copies of the entries of `ids`, in their order, all from the
  // uncommitted register or all from the committed one (InvalidArgument
  // otherwise). The registers are not changed.
  [[nodiscard]] TessaryResult<std::vector<SegmentEntry>> start_merge(const std::vector<SegmentId>& ids) const;
  // Replaces `ids` by `merged` (when present) in the register holding all
  // of them; InvalidArgument, registers unchanged, when none does.
  [[nodiscard]] TessaryResult<SegmentsStatus> end_merge(const std::vector<SegmentId>& ids,
                                                        std::optional<SegmentEntry> merged);

 private:
  struct SegmentRegisters {
    SegmentRegister uncommitted;
    SegmentRegister committed;
  };

  mutable std::shared_mutex mutex_;
  SegmentRegisters registers_;
};

}  // namespace tessary::indexer
