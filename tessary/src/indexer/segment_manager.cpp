/*
 * Keeps segment entries in a committed and an uncommitted register behind one mutex, taken shared
 * to read and exclusively to change. New segments enter the uncommitted register, and a commit
 * replaces the contents of both with one committed list. A merge copies its inputs out with
 * start_merge and swaps them for the result with end_merge; the lock is not held in between, so
 * the second call searches the registers again.
 */
#include "tessary/src/indexer/segment_manager.h"

#include <mutex>

namespace tessary::indexer {

// Each entry gets its own copy of the cursor and so advances through the deletions independently.
SegmentManager::SegmentManager(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor) {
  for (const SegmentMeta& meta : metas) registers_.committed.add_segment_entry(SegmentEntry(meta, cursor, std::nullopt));
}

std::vector<SegmentEntry> SegmentManager::segment_entries() const {
  std::shared_lock lock(mutex_);
  std::vector<SegmentEntry> out = registers_.uncommitted.segment_entries();
  std::vector<SegmentEntry> committed = registers_.committed.segment_entries();
  out.insert(out.end(), std::make_move_iterator(committed.begin()), std::make_move_iterator(committed.end()));
  return out;
}

void SegmentManager::add_segment(SegmentEntry entry) {
  std::unique_lock lock(mutex_);
  registers_.uncommitted.add_segment_entry(std::move(entry));
}

// Clearing and refilling under one exclusive lock hides the half-filled state from readers. The
// list must name every segment to keep: one added after the caller built it is dropped here.
void SegmentManager::commit(std::vector<SegmentEntry> entries) {
  std::unique_lock lock(mutex_);
  registers_.committed.clear();
  registers_.uncommitted.clear();
  for (SegmentEntry& entry : entries) registers_.committed.add_segment_entry(std::move(entry));
}

std::vector<SegmentMeta> SegmentManager::committed_segment_metas() {
  {
    std::unique_lock lock(mutex_);
    registers_.committed.remove_empty_segments();
  }
  // The lock is released between the two steps, so the metas show the register as it stands at
  // this second lock.
  std::shared_lock lock(mutex_);
  return registers_.committed.segment_metas();
}

std::vector<SegmentMeta> SegmentManager::uncommitted_segment_metas() const {
  std::shared_lock lock(mutex_);
  return registers_.uncommitted.segment_metas();
}

namespace {

std::vector<SegmentMeta> mergeable_metas(const SegmentRegister& reg, const absl::flat_hash_set<SegmentId>& in_merge) {
  std::vector<SegmentMeta> out;
  for (SegmentMeta& meta : reg.segment_metas()) {
    if (!in_merge.contains(meta.id())) out.push_back(std::move(meta));
  }
  return out;
}

std::vector<SegmentEntry> entries_of(const SegmentRegister& reg, const std::vector<SegmentId>& ids) {
  std::vector<SegmentEntry> out;
  out.reserve(ids.size());
  // contains_all was checked under the same lock.
  for (const SegmentId& id : ids) out.push_back(*reg.get(id));
  return out;
}

}  // namespace

// Both lists, committed first, are read under one lock, so a concurrent commit cannot make a
// segment show up in both or in neither.
std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> SegmentManager::get_mergeable_segments(
    const absl::flat_hash_set<SegmentId>& in_merge) const {
  std::shared_lock lock(mutex_);
  return {mergeable_metas(registers_.committed, in_merge), mergeable_metas(registers_.uncommitted, in_merge)};
}

// Ids split between the registers, say one committed and one uncommitted, fail both tests and give
// the error.
TessaryResult<std::vector<SegmentEntry>> SegmentManager::start_merge(const std::vector<SegmentId>& ids) const {
  std::shared_lock lock(mutex_);
  if (registers_.uncommitted.contains_all(ids)) return entries_of(registers_.uncommitted, ids);
  if (registers_.committed.contains_all(ids)) return entries_of(registers_.committed, ids);
  return quorvex::make_error(TessaryError::invalid_argument(MERGE_SEGMENTS_NOT_IN_ONE_REGISTER));
}

TessaryResult<SegmentsStatus> SegmentManager::end_merge(const std::vector<SegmentId>& ids,
                                                        std::optional<SegmentEntry> merged) {
  std::unique_lock lock(mutex_);
  SegmentRegister* reg = nullptr;
  SegmentsStatus status{};
  // A commit during the merge may have moved the inputs: ids that start_merge found uncommitted
  // can be committed by now, and the result then joins the committed register.
  if (registers_.uncommitted.contains_all(ids)) {
    reg = &registers_.uncommitted;
    status = SegmentsStatus::Uncommitted;
  } else if (registers_.committed.contains_all(ids)) {
    reg = &registers_.committed;
    status = SegmentsStatus::Committed;
  } else {
    // Returning before the first removal leaves both registers unchanged.
    return quorvex::make_error(TessaryError::invalid_argument(MERGED_SEGMENTS_NOT_FOUND));
  }
  for (const SegmentId& id : ids) reg->remove_segment(id);
  // Without a merged entry the inputs simply disappear, as when none had live documents.
  if (merged) reg->add_segment_entry(std::move(*merged));
  return status;
}

}  // namespace tessary::indexer
