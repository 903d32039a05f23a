// `TextCell`: the store's optional text index behind its own reader-writer
// lock, with its configuration (behind a second lock of its own), the
// record deletes' share, the checkpoints' commit and the open's restore.
//
// The cell remembers whether any addition or deletion was queued since the
// last successful commit, so a checkpoint with no text change commits (and
// reloads) nothing.
//
// The store's log holds every text write since the last checkpoint, and
// every checkpoint commits the index first. A failed `index_document` or
// commit means the index's writer lost changes it had queued (an I/O error
// kills it): the cell is then stale, and before anything else is queued or
// committed it starts a new writer over the last commit and queues every
// text change of the log again (text_replay.h). A cell without a log (a
// store in memory) can only start the new writer.
//
// Lock order: after the store's write lock and before every other store
// lock; a repair takes the storage lock under it to read the log. Deletes,
// checkpoints and text searches take no other lock under it;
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
#include "src/vector/store/store_types.h"
#include "src/vector/store/text_replay.h"

namespace quorvex::store {

// The storage file's configuration key that says, with value 1, that the
// store has a text index. Set in memory when an index is created or first
// opened, and saved with the next checkpoint.
inline constexpr std::string_view TEXT_INDEX_CONFIG_KEY = "text_index";
// The configuration key that holds the text index's commit stamp (see
// `TextIndex::commit_stamp`) as of a commit that was durable before the key
// was set: with it and "text_index", an open refuses an older copy of the
// index's files. Set beside "text_index" and after the commit of every
// checkpoint.
inline constexpr std::string_view TEXT_INDEX_COMMIT_CONFIG_KEY = "text_index_commit";

// Opens a text index through `factory`: the one in `directory` (created when
// it holds none) or, without a directory, one in memory. A store given no
// factory cannot open one: "Text search is unavailable: the store was
// opened without a text index factory" (`missing_text_index_factory`).
[[nodiscard]] StoreError missing_text_index_factory();
[[nodiscard]] StoreResult<std::unique_ptr<text::TextIndex>> open_text_index(
    const text::TextIndexFactoryPtr& factory, const std::optional<std::filesystem::path>& directory,
    const text::TextSearchConfig& config);

// Nothing unless `directory` holds a committed text index. A store whose
// storage file is created while such an index is there lost the file that
// held the records behind the index's documents: opening the index anyway
// would find documents that no record backs, so this is the error
// "Storage file <storage_file> is missing but its text index <directory>
// holds documents".
[[nodiscard]] StoreResult<void> refuse_text_index_without_storage_file(const std::filesystem::path& directory,
                                                                      const std::filesystem::path& storage_file);

class TextCell {
 public:
  // The index, whether it holds uncommitted changes, and whether its writer
  // lost some (see the header comment).
  struct State {
    std::unique_ptr<text::TextIndex> index;
    bool pending = false;
    bool stale = false;
    // Changes committed visible but not yet durable: the next checkpoint's
    // commit makes them durable before the log is emptied.
    bool undurable = false;
    // The log the repair reads; none for a store in memory.
    std::shared_ptr<StorageCell> log;

    // Precondition for all: `index` is set. A failure leaves the state
    // stale: whatever the writer had queued may be lost.
    [[nodiscard]] StoreResult<void> index_document(std::string_view id, std::string_view text);
    void delete_document(std::string_view id);
    // Repairs a stale state, then commits when anything is pending (a
    // `durable` commit also when earlier commits were only visible);
    // nothing without an index.
    [[nodiscard]] StoreResult<void> commit_pending(bool durable = true);
    // Nothing unless stale. Otherwise a new writer over the last commit and
    // the log's text changes queued on it; on failure the state stays stale.
    [[nodiscard]] StoreResult<void> repair();
    // Queues `changes` in order; an id the index would refuse is skipped.
    [[nodiscard]] StoreResult<void> apply(std::span<const ReplayedTextChange> changes);
  };

  // `factory` opens every index of the store (none: see `open_text_index`).
  TextCell(std::optional<text::TextSearchConfig> config, text::TextIndexFactoryPtr factory)
      : factory_(std::move(factory)), config_(std::move(config)) {}

  [[nodiscard]] bool has_index() const { return state_.shared()->index != nullptr; }
  // The index's commit stamp; none without an index.
  [[nodiscard]] std::optional<std::uint64_t> commit_stamp() const {
    const auto state = state_.shared();
    if (!state->index) return std::nullopt;
    return state->index->commit_stamp();
  }
  [[nodiscard]] std::optional<text::TextSearchConfig> config() const { return *config_.shared(); }
  // `open_text_index` with the store's factory; installs nothing.
  [[nodiscard]] StoreResult<std::unique_ptr<text::TextIndex>> open_index(
      const std::optional<std::filesystem::path>& directory, const text::TextSearchConfig& config) const {
    return open_text_index(factory_, directory, config);
  }
  // Installs `index` (none drops the current one); nothing is pending then.
  void set_index(std::unique_ptr<text::TextIndex> index) {
    const auto state = state_.exclusive();
    state->index = std::move(index);
    state->pending = false;
    state->stale = false;
    state->undurable = false;
  }
  // The log of the store's storage (none: the store has no log). Set before
  // the store is shared.
  void set_log(std::shared_ptr<StorageCell> log) { state_.exclusive()->log = std::move(log); }
  // For operations that keep the lock over several steps.
  [[nodiscard]] Guarded<State>::Shared shared() const { return state_.shared(); }
  [[nodiscard]] Guarded<State>::Exclusive exclusive() { return state_.exclusive(); }

  // The record deletes' share: queues the deletion of each id's document.
  void delete_documents(std::span<const std::string_view> ids);
  // Checkpoint: makes every queued change visible and durable; nothing
  // without an index or without a change since the last durable commit.
  [[nodiscard]] StoreResult<void> commit();
  // Search: makes every queued change visible, durable or not; nothing
  // without an index or without a change queued since the last commit.
  [[nodiscard]] StoreResult<void> commit_visible();
  // Whether changes wait for a commit before searches can see them.
  [[nodiscard]] bool has_pending() const {
    const auto state = state_.shared();
    return state->pending || state->stale;
  }
  // Whether changes wait for a commit before they are durable.
  [[nodiscard]] bool has_undurable() const {
    const auto state = state_.shared();
    return state->pending || state->stale || state->undurable;
  }
  // Recovery: opens the index kept in `directory` when that entry exists
  // (any failure to read its attributes counts as none); the index's
  // opening error fails the open. An index that existed never comes back
  // empty: when `recorded` (the store's file says it had one) the folder
  // must exist, and when `recorded` or the folder holds segment files, its
  // "meta.json" must too; else the open fails with "Text index ... is
  // missing: <path>". When `recorded` with `recorded_commit`, an index whose
  // commit stamp is below it is an older copy: "Text index file is older
  // than its storage file: <meta.json> (commit <stamp>, the storage file
  // records <recorded_commit>)". A store without a factory fails here only
  // when there is an index to open.
  [[nodiscard]] StoreResult<void> restore(const std::filesystem::path& directory, bool recorded,
                                          std::optional<std::uint64_t> recorded_commit);

  // Recovery: applies the replayed log's changes to the index in order and
  // commits them; nothing without an index or without changes. A document
  // the index refuses is skipped: it was refused when it was written too.
  [[nodiscard]] StoreResult<void> reapply(std::span<const ReplayedTextChange> changes);

 private:
  const text::TextIndexFactoryPtr factory_;
  Guarded<State> state_;
  Guarded<std::optional<text::TextSearchConfig>> config_;
};

}  // namespace quorvex::store
