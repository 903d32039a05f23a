// `TextCell`: the store's optional text index behind its own reader-writer
// lock, with its configuration (behind a second lock of its own), the
// record deletes' share, the flush's commit and the open's restore.
//
// Lock order: this lock is taken alone; no other store lock is held while
// it is held, and the index's own calls take none of the store's.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "src/common/store_error.h"
#include "src/text/text_index.h"
#include "src/vector/store/guarded.h"

namespace quorvex::store {

class TextCell {
 public:
  explicit TextCell(std::optional<text::TextSearchConfig> config) : config_(std::move(config)) {}

  [[nodiscard]] bool has_index() const { return *index_.shared() != nullptr; }
  [[nodiscard]] std::optional<text::TextSearchConfig> config() const { return *config_.shared(); }
  // Installs `index` (none drops the current one).
  void set_index(std::unique_ptr<text::TextIndex> index) { *index_.exclusive() = std::move(index); }

  // The record deletes' share: queues the deletion of each id's document.
  void delete_documents(std::span<const std::string_view> ids);
  // Checkpoint: makes every queued change visible; nothing without an index.
  [[nodiscard]] StoreResult<void> commit();
  // Recovery: opens the index kept in `directory` when that entry exists
  // (any failure to read its attributes counts as none); the index's
  // opening error fails the open.
  [[nodiscard]] StoreResult<void> restore(const std::filesystem::path& directory);

 private:
  Guarded<std::unique_ptr<text::TextIndex>> index_;
  Guarded<std::optional<text::TextSearchConfig>> config_;
};

}  // namespace quorvex::store
