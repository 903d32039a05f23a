// The text search of `VectorStore`: enabling the text index, writing a
// record together with its text, and searching the committed documents.
#include <mutex>

#include "src/text/document_limits.h"
#include "src/vector/store/vector_store.h"

namespace quorvex::store {

StoreResult<void> VectorStore::enable_text_search() { return enable_text_search_with_config(std::nullopt); }

StoreResult<void> VectorStore::enable_text_search_with_config(const std::optional<TextSearchConfig>& config) {
  if (text_.has_index()) return {};
  const TextSearchConfig chosen = config.value_or(text_.config().value_or(TextSearchConfig{}));
  std::optional<std::filesystem::path> directory;
  if (storage_path_.has_value()) directory = text_index_dir_for(*storage_path_);
  ASSIGN_OR_RETURN(std::unique_ptr<TextIndex> opened, text_.open_index(directory, chosen));
  if (storage_) {
    std::unique_lock lock(storage_->lock);
    TRY(storage_->backend->put_config(TEXT_INDEX_CONFIG_KEY, 1));
    TRY(storage_->backend->put_config(TEXT_INDEX_COMMIT_CONFIG_KEY, opened->commit_stamp()));
  }
  text_.set_index(std::move(opened));
  return {};
}

StoreResult<std::size_t> VectorStore::set_with_text(std::string_view id, Vector vector, std::string_view text,
                                                    Json metadata) {
  // The write lock before the text lock, as flush and delete take them. The
  // checkpoints commit the text index, so they run while its lock is free:
  // one overdue since a failed attempt first, one the write made due last,
  // after the document is queued and before the log that holds the record
  // is emptied.
  std::shared_lock write_guard(write_lock_);
  TRY(checkpoint_if_overdue());
  StoreResult<std::size_t> written = [&]() -> StoreResult<std::size_t> {
    const auto state = text_.exclusive();
    if (!state->index) return make_error(StoreError(std::string(TEXT_SEARCH_NOT_ENABLED)));
    TRY(text::check_document_id(id));
    // A writer that lost queued documents gets them back before anything
    // new is queued; while that fails nothing is written.
    TRY(state->repair());
    // The record and its text are logged together, and the document is
    // queued only once the record is written: a refused record leaves no
    // document behind, in this process or after a crash.
    SetRequest request{id, &vector, &metadata, {}, false};
    request.text = text;
    SetRequest* const group[] = {&request};
    write_group_locked(group, false);
    ASSIGN_OR_RETURN(const std::size_t slot, std::move(request.result));
    if (auto indexed = state->index_document(id, text); !indexed) {
      // Without a log the document cannot be recovered: the error stands.
      if (!state->log) return make_error(indexed.error());
      // The log holds the text, and no checkpoint empties it before a
      // commit covers it, so the write stands; the new writer gets it back
      // with the other texts of the log, now or at the next commit.
      (void)state->repair();
    }
    return slot;
  }();
  checkpoint_if_due();
  return written;
}

StoreResult<void> VectorStore::commit_text() {
  // No store lock: the text lock alone keeps a commit apart from the text
  // writes, the deletes' share and the checkpoints' commit, and no
  // checkpoint runs here, so the log keeps every text write it holds, and
  // the next checkpoint makes them durable before it empties the log.
  return text_.commit_visible();
}

StoreResult<std::vector<text::TextHit>> VectorStore::search_text(std::string_view query, std::size_t k) const {
  const auto state = text_.shared();
  if (!state->index) return make_error(StoreError(std::string(TEXT_SEARCH_NOT_ENABLED)));
  return state->index->search(query, k);
}

}  // namespace quorvex::store
