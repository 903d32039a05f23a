// The text changes the store's log holds, for the text index to re-apply:
// at open (the replayed entries) and when the index's writer lost changes
// it had queued (every entry since the last checkpoint).
//
// The log says which writes carried a text and which (docs/format/wal.md):
// an insert that carried one replaces the id's document, a delete removes
// it, and an insert without one (a plain write, an update) leaves it as it
// was, whatever its metadata holds. Every checkpoint commits the text index
// before it empties the log, so the log's changes, applied in log order over
// the index's last commit, give what the acknowledged writes made; a change
// the commit already holds is applied again to the same effect.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/vask/wal.h"

namespace quorvex::store {

// One text change of the log: a write carrying a text (`text` set), or a
// delete.
struct ReplayedTextChange {
  std::string id;
  std::optional<std::string> text;

  friend bool operator==(const ReplayedTextChange&, const ReplayedTextChange&) = default;
};

// The text changes of `entries`, in log order; entries that do not decode
// are skipped, as the replay of the records skips them.
[[nodiscard]] std::vector<ReplayedTextChange> logged_text_changes(std::span<const vask::WalEntry> entries);

}  // namespace quorvex::store
