/*
 * Decodes log entries in one pass into ordered text changes, passing over entry types other than
 * node inserts and deletes.
 */
#include "src/vector/store/text_replay.h"

#include <utility>

namespace quorvex::store {

std::vector<ReplayedTextChange> logged_text_changes(std::span<const vask::WalEntry> entries) {
  std::vector<ReplayedTextChange> changes;
  for (const vask::WalEntry& entry : entries) {
    const std::span<const std::uint8_t> payload(entry.data);
    if (entry.header.entry_type == vask::WalEntryType::InsertNode) {
      auto data = vask::wal::parse_wal_insert(payload);
      // Pushed with `text` unset, a plain insert would read as a delete and drop the id's
      // document.
      if (data && data->text) changes.push_back({std::move(data->id), std::move(data->text)});
    } else if (entry.header.entry_type == vask::WalEntryType::DeleteNode) {
      auto data = vask::wal::parse_wal_delete(payload);
      // Pushed for every decoded delete, even when the id had no text in these entries.
      if (data) changes.push_back({std::move(data->id), std::nullopt});
    }
  }
  return changes;
}

}  // namespace quorvex::store
