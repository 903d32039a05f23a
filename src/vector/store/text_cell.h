// `TextCell`: the store's optional text index behind its own reader-writer
// lock, with its configuration (behind a second lock of its own), the
// record deletes' share, the checkpoints' commit and the open's restore.
//
// The cell remembers whether any addition or deletion was queued since the
// last successful commit, so a checkpoint with no text change commits (and
// reloads) nothing.
//
// Lock order: after the store's write lock and before every other store
// lock. Deletes, checkpoints and text searches take no other lock under it;
// `set_with_text` holds it exclusively while it writes the record (the
// engine, metadata and storage locks are then taken under it) and the hybrid
// search holds it shared before the metadata lock (see vector_store.h). The
// index's own calls take none of the store's locks.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/store_error.h"
#include "src/text/text_index.h"
#include "src/vector/store/guarded.h"

namespace quorvex::store {

// The storage file's configuration key that says, with value 1, that the
// store has a text index. Set in memory when an index is created or first
// opened, and saved with the next checkpoint.
inline constexpr std::string_view TEXT_INDEX_CONFIG_KEY = "text_index";

// One text change that the log replay made to the records: a record write
// carrying a text (`text` set), or a delete.
struct ReplayedTextChange {
  std::string id;
  std::optional<std::string> text;

  friend bool operator==(const ReplayedTextChange&, const ReplayedTextChange&) = default;
};

class TextCell {
 public:
  // The index and whether it holds uncommitted changes.
  struct State {
    std::unique_ptr<text::TextIndex> index;
    bool pending = false;

    // Precondition for both: `index` is set. A failed `index_document` may
    // have queued the old document's deletion, so both count as pending.
    [[nodiscard]] StoreResult<void> index_document(std::string_view id, std::string_view text);
    void delete_document(std::string_view id);
    // Commits when anything is pending; nothing without an index.
    [[nodiscard]] StoreResult<void> commit_pending();
  };

  explicit TextCell(std::optional<text::TextSearchConfig> config) : config_(std::move(config)) {}

  [[nodiscard]] bool has_index() const { return state_.shared()->index != nullptr; }
  [[nodiscard]] std::optional<text::TextSearchConfig> config() const { return *config_.shared(); }
  // Installs `index` (none drops the current one); nothing is pending then.
  void set_index(std::unique_ptr<text::TextIndex> index) { *state_.exclusive() = State{std::move(index), false}; }
  // For operations that keep the lock over several steps.
  [[nodiscard]] Guarded<State>::Shared shared() const { return state_.shared(); }
  [[nodiscard]] Guarded<State>::Exclusive exclusive() { return state_.exclusive(); }

  // The record deletes' share: queues the deletion of each id's document.
  void delete_documents(std::span<const std::string_view> ids);
  // Checkpoint: makes every queued change visible; nothing without an index
  // or without a change queued since the last commit.
  [[nodiscard]] StoreResult<void> commit();
  [[nodiscard]] bool has_pending() const { return state_.shared()->pending; }
  // Recovery: opens the index kept in `directory` when that entry exists
  // (any failure to read its attributes counts as none); the index's
  // opening error fails the open. An index that existed never comes back
  // empty: when `recorded` (the store's file says it had one) the folder
  // must exist, and when `recorded` or the folder holds segment files, its
  // "meta.json" must too; else the open fails with "Text index ... is
  // missing: <path>".
  [[nodiscard]] StoreResult<void> restore(const std::filesystem::path& directory, bool recorded);

  // Recovery: applies the changes (text_replay.h) to the index in order and
  // commits them; nothing without an index or without changes. A document
  // the index refuses is skipped: it was refused when it was written too.
  [[nodiscard]] StoreResult<void> reapply(std::span<const ReplayedTextChange> changes);

 private:
  Guarded<State> state_;
  Guarded<std::optional<text::TextSearchConfig>> config_;
};

}  // namespace quorvex::store
