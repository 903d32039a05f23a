#include "src/vector/store/text_cell.h"

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <system_error>

#include "src/text/document_limits.h"

namespace quorvex::store {
namespace {

// Whether `directory` holds a segment file ("<32 hex digits>.<suffix>"), so
// the index in it committed documents once. Its managed-file list proves
// nothing: creating an index writes it before the first meta.json, and a
// crash in between leaves it without one.
bool holds_segment_files(const std::filesystem::path& directory) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 33 && name[32] == '.' && name.find_first_not_of("0123456789abcdef") == 32) return true;
  }
  return false;
}

}  // namespace

StoreError missing_text_index_factory() {
  return StoreError("Text search is unavailable: the store was opened without a text index factory");
}

StoreResult<void> refuse_text_index_without_storage_file(const std::filesystem::path& directory,
                                                         const std::filesystem::path& storage_file) {
  if (!holds_segment_files(directory)) return {};
  return make_error(StoreError::format("Storage file {} is missing but its text index {} holds documents",
                                       storage_file.string(), directory.string()));
}

StoreResult<std::unique_ptr<text::TextIndex>> open_text_index(const text::TextIndexFactoryPtr& factory,
                                                              const std::optional<std::filesystem::path>& directory,
                                                              const text::TextSearchConfig& config) {
  if (!factory) return make_error(missing_text_index_factory());
  if (!directory.has_value()) return factory->open_in_memory_with_config(config);
  // The engine would report only the system's "Not a directory", which
  // leaves the user to guess which path is meant.
  std::error_code ec;
  if (std::filesystem::exists(*directory, ec) && !std::filesystem::is_directory(*directory, ec)) {
    return make_error(StoreError::format("Text index {} is not a directory", directory->string()));
  }
  return factory->open_with_config(*directory, config);
}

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

StoreResult<void> TextCell::State::commit_pending(bool durable) {
  if (!index) return {};
  TRY(repair());
  if (!pending && !(durable && undurable)) return {};
  // Whether the changes are durable once committed.
  bool made_durable = durable;
  const auto commit = [&]() -> StoreResult<void> {
    if (durable) return index->commit();
    ASSIGN_OR_RETURN(made_durable, index->commit_visible());
    return {};
  };
  StoreResult<void> committed = commit();
  if (!committed && log) {
    // The commit may only report that the indexing threads died earlier
    // (on a disk that was full while they wrote a segment, and has room
    // again): a new writer, given the texts the log still holds, commits
    // where the dead one cannot. Its error, if it fails too, is the one
    // that stands.
    stale = true;
    TRY(repair());
    committed = commit();
  }
  if (!committed) {
    stale = true;
    return committed;
  }
  pending = false;
  undurable = !made_durable;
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

StoreResult<void> TextCell::commit() { return state_.exclusive()->commit_pending(true); }

StoreResult<void> TextCell::commit_visible() { return state_.exclusive()->commit_pending(false); }

StoreResult<void> TextCell::restore(const std::filesystem::path& directory, bool recorded,
                                    std::optional<std::uint64_t> recorded_commit) {
  struct stat status {};
  if (::stat(directory.c_str(), &status) != 0) {
    if (recorded) return make_error(StoreError::format("Text index folder is missing: {}", directory.string()));
    return {};
  }
  // Opening a folder without "meta.json" creates a new index: right for a
  // folder that never held one, but a lost meta.json would silently empty
  // an index that existed.
  if (S_ISDIR(status.st_mode) && (recorded || holds_segment_files(directory))) {
    const std::filesystem::path meta = directory / "meta.json";
    if (::stat(meta.c_str(), &status) != 0) {
      return make_error(StoreError::format("Text index file is missing: {}", meta.string()));
    }
  }
  ASSIGN_OR_RETURN(std::unique_ptr<text::TextIndex> opened, open_index(directory, text::TextSearchConfig{}));
  // The log no longer holds the changes between the two commits, so the
  // older index would answer with documents the records have since lost.
  if (recorded && recorded_commit.has_value() && opened->commit_stamp() < *recorded_commit) {
    return make_error(StoreError::format(
        "Text index file is older than its storage file: {} (commit {}, the storage file records {})",
        (directory / "meta.json").string(), opened->commit_stamp(), *recorded_commit));
  }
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
