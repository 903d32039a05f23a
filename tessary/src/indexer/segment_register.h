// A set of segments of one commit state (committed or uncommitted), keyed by
// segment id.
//
// Entries keep the order in which their ids were first added, so that
// segments of equal size are listed in meta.json in the same order on every
// run.
//
// Not thread-safe: `SegmentManager` guards its registers with one lock.
#pragma once

#include <optional>
#include <vector>

#include "tessary/common/insertion_ordered_map.h"
#include "tessary/src/indexer/segment_entry.h"

namespace tessary::indexer {

class SegmentRegister {
 public:
  SegmentRegister() = default;

  // Adds `entry`, replacing the entry of the same id in its place.
  void add_segment_entry(SegmentEntry entry) {
    SegmentId id = entry.segment_id();
    segment_states_.insert_or_assign(id, std::move(entry));
  }
  void remove_segment(const SegmentId& id) { segment_states_.erase(id); }
  [[nodiscard]] std::optional<SegmentEntry> get(const SegmentId& id) const {
    if (const SegmentEntry* entry = segment_states_.find(id)) return *entry;
    return std::nullopt;
  }
  // Every id is present; an empty register contains none.
  [[nodiscard]] bool contains_all(const std::vector<SegmentId>& ids) const {
    if (segment_states_.empty()) return false;
    for (const SegmentId& id : ids) {
      if (!segment_states_.contains(id)) return false;
    }
    return true;
  }
  [[nodiscard]] std::vector<SegmentEntry> segment_entries() const {
    std::vector<SegmentEntry> out;
    out.reserve(segment_states_.size());
    for (const auto& [id, entry] : segment_states_) out.push_back(entry);
    return out;
  }
  [[nodiscard]] std::vector<SegmentMeta> segment_metas() const {
    std::vector<SegmentMeta> out;
    out.reserve(segment_states_.size());
    for (const auto& [id, entry] : segment_states_) out.push_back(entry.meta);
    return out;
  }
  // Drops the segments without an alive document.
  void remove_empty_segments() {
    segment_states_.erase_if([](const SegmentId&, const SegmentEntry& entry) { return entry.meta.num_docs() == 0; });
  }
  void clear() { segment_states_.clear(); }
  [[nodiscard]] std::size_t size() const noexcept { return segment_states_.size(); }

 private:
  InsertionOrderedMap<SegmentId, SegmentEntry> segment_states_;
};

}  // namespace tessary::indexer
