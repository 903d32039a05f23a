#include "src/vector/store/text_cell.h"

#include <sys/stat.h>

#include <mutex>

#include "src/text/document_limits.h"

namespace quorvex::store {

StoreResult<void> TextCell::State::index_document(std::string_view id, std::string_view text) {
  pending = true;
  auto indexed = index->index_document(id, text);
  if (!indexed) stale = true;
  return indexed;
}

void TextCell::State::delete_document(std::string_view id) {
  pending = true;
  index->delete_document(id);
}

StoreResult<void> TextCell::State::commit_pending() {
  if (!index) return {};
  TRY(repair());
  if (!pending) return {};
  if (auto committed = index->commit(); !committed) {
    stale = true;
    return committed;
  }
  pending = false;
  return {};
}

StoreResult<void> TextCell::State::repair() {
  if (!stale) return {};
  std::vector<ReplayedTextChange> changes;
  if (log) {
    // Read before the writer is dropped, so a log that cannot be read
    // leaves the index as it was.
    vask::IoResult<std::vector<vask::WalEntry>> entries = [&] {
      std::unique_lock lock(log->lock);
      return log->backend->pending_wal_entries();
    }();
    if (!entries) return make_error(StoreError(entries.error()));
    changes = logged_text_changes(*entries);
  }
  TRY(index->reset_writer());
  stale = false;
  pending = true;
  return apply(changes);
}

StoreResult<void> TextCell::State::apply(std::span<const ReplayedTextChange> changes) {
  for (const ReplayedTextChange& change : changes) {
    if (change.text.has_value()) {
      // An over-long id was refused when it was written.
      if (!text::check_document_id(change.id)) continue;
      TRY(index_document(change.id, *change.text));
    } else {
      delete_document(change.id);
    }
  }
  return {};
}

void TextCell::delete_documents(std::span<const std::string_view> ids) {
  const auto state = state_.exclusive();
  if (!state->index) return;
  for (const std::string_view id : ids) state->delete_document(id);
}

StoreResult<void> TextCell::commit() { return state_.exclusive()->commit_pending(); }

StoreResult<void> TextCell::restore(const std::filesystem::path& directory) {
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0) return {};
  ASSIGN_OR_RETURN(std::unique_ptr<text::TextIndex> opened,
                   text::TextIndex::open_with_config(directory, text::TextSearchConfig{}));
  set_index(std::move(opened));
  return {};
}

StoreResult<void> TextCell::reapply(std::span<const ReplayedTextChange> changes) {
  const auto state = state_.exclusive();
  if (!state->index || changes.empty()) return {};
  TRY(state->apply(changes));
  return state->commit_pending();
}

}  // namespace quorvex::store
