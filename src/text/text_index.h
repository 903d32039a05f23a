// `TextIndex`: the text index of one store, as the store sees it.
//
// The store opens a text index (new stores with a text configuration, text
// search enabled, an existing index at open), drops it, queues documents and
// deletions, and commits it at every checkpoint. The store sees only this
// interface and opens indexes through the `TextIndexFactory` it was given;
// the index itself (schema, writer, reader, text search) is `EngineTextIndex`
// (src/text/engine), the only code that links the text engine, and
// `engine_text_index_factory()` there is the factory that opens it.
//
// Thread safety: the store keeps its text index behind its own reader-writer
// lock: `index_document`, `delete_document` and `commit` are called with it
// held exclusively, `search` with it held shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/store_error.h"

namespace quorvex::text {

struct TextSearchConfig {
  // The index writer's memory budget, in units of 1,000,000 bytes.
  std::uint64_t writer_buffer_mb = 50;

  friend bool operator==(const TextSearchConfig&, const TextSearchConfig&) = default;
};

// One text hit: the record id and its BM25 score (higher is better).
struct TextHit {
  std::string id;
  float score = 0.0F;

  friend bool operator==(const TextHit&, const TextHit&) = default;
};

// The text search the hybrid planner borrows from the store's text index.
class TextEngine {
 public:
  virtual ~TextEngine() = default;

  // The best hits for `query_str`, at most `limit` (at least 1), in rank order.
  [[nodiscard]] virtual StoreResult<std::vector<TextHit>> search(std::string_view query_str,
                                                                 std::uint64_t limit) const = 0;

 protected:
  TextEngine() = default;
  TextEngine(const TextEngine&) = default;
  TextEngine& operator=(const TextEngine&) = default;
};

class TextIndex : public TextEngine {
 public:
  ~TextIndex() override = default;

  // Replaces the document of record `id` with one holding `text`: queues the
  // deletion of the old one, then the addition. Both take effect at the next
  // commit.
  [[nodiscard]] virtual StoreResult<void> index_document(std::string_view id,
                                                         std::string_view text) = 0;
  // Queues the deletion of the document whose id is `id`; it takes effect at
  // the next commit. Never fails.
  virtual void delete_document(std::string_view id) = 0;
  // Makes every queued addition and deletion visible to text searches, and
  // durable.
  [[nodiscard]] virtual StoreResult<void> commit() = 0;
  // Makes them visible to this process's text searches, durable or not;
  // returns whether they are durable. Changes not made durable come back
  // after a crash only from what the caller kept (the store's log), until a
  // `commit`; `commit_stamp` stays at the last durable commit.
  [[nodiscard]] virtual StoreResult<bool> commit_visible() {
    TRY(commit());
    return true;
  }
  // Drops every addition and deletion queued since the last commit and
  // starts a new writer over that commit: after a failed `index_document`
  // or `commit` (a writer killed by an I/O error), what the old writer had
  // queued is partly lost, and the caller queues it again on the new one.
  // Until a call succeeds, the writing calls fail.
  [[nodiscard]] virtual StoreResult<void> reset_writer() = 0;
  // A number that every durable commit raises and that a reopened index
  // starts from: an index found below a number recorded after one of its
  // commits is an older copy of its files.
  [[nodiscard]] virtual std::uint64_t commit_stamp() const = 0;

 protected:
  TextIndex() = default;
};

// Opens the text indexes of a store. Stateless as the store sees it: both
// calls may run from any thread, and each returns an index of its own.
class TextIndexFactory {
 public:
  virtual ~TextIndexFactory() = default;

  // Opens the text index in `directory`, creating the directory (and its
  // parents) and a new index when it holds none.
  [[nodiscard]] virtual StoreResult<std::unique_ptr<TextIndex>> open_with_config(
      const std::filesystem::path& directory, const TextSearchConfig& config) const = 0;
  // A text index that writes no files.
  [[nodiscard]] virtual StoreResult<std::unique_ptr<TextIndex>> open_in_memory_with_config(
      const TextSearchConfig& config) const = 0;

 protected:
  TextIndexFactory() = default;
  TextIndexFactory(const TextIndexFactory&) = default;
  TextIndexFactory& operator=(const TextIndexFactory&) = default;
};

// Shared: a store keeps its factory for as long as it lives.
using TextIndexFactoryPtr = std::shared_ptr<const TextIndexFactory>;

}  // namespace quorvex::text
