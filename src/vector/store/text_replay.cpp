#include "src/vector/store/text_replay.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace quorvex::store {

std::vector<ReplayedTextChange> replayed_text_changes(const RecordStore& records, const WalReplayResult& replay) {
  struct Event {
    std::uint32_t slot;
    bool deleted;
  };
  std::vector<Event> events;
  events.reserve(replay.wal_modified_slots.size() + replay.deleted_slots.size());
  for (const std::uint32_t slot : replay.wal_modified_slots) events.push_back({slot, false});
  for (const std::uint32_t slot : replay.deleted_slots) events.push_back({slot, true});
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.slot != b.slot ? a.slot < b.slot : (!a.deleted && b.deleted);
  });

  std::vector<ReplayedTextChange> changes;
  for (const Event& event : events) {
    std::optional<std::string> id = records.get_id(event.slot);
    if (!id.has_value()) continue;
    if (event.deleted) {
      changes.push_back({std::move(*id), std::nullopt});
      continue;
    }
    std::optional<std::string> text = records.with_metadata_by_slot(event.slot, [](const std::optional<Json>* m) {
      std::optional<std::string> found;
      if (m == nullptr || !m->has_value() || !(*m)->is_object()) return found;
      const auto it = (*m)->find("text");
      if (it != (*m)->end() && it->is_string()) found = it->get<std::string>();
      return found;
    });
    if (text.has_value()) changes.push_back({std::move(*id), std::move(text)});
  }
  return changes;
}

}  // namespace quorvex::store
