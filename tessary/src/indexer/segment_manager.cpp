#include "tessary/src/indexer/segment_manager.h"

#include <mutex>

namespace tessary::indexer {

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
  std::shared_lock lock(mutex_);
  return registers_.committed.segment_metas();
}

std::vector<SegmentMeta> SegmentManager::uncommitted_segment_metas() const {
  std::shared_lock lock(mutex_);
  return registers_.uncommitted.segment_metas();
}

}  // namespace tessary::indexer
