// `EngineTextIndex`: the store's text index over the text engine.
//
// One engine document per record that carries a text: the record id under
// the field "id" (raw tokenizer, stored, so a hit maps back to its record)
// and the text under "text" (the default word tokenizer with positions, not
// stored). Additions and deletions queue on the engine writer and become
// visible, and durable, only at `commit`, which also reloads the reader so
// the very next search sees them; `commit_visible` makes them visible
// without the syncs and the meta.json write that make them durable. Searches parse the query with "text" as the
// only default field and return (id, BM25 score) pairs, best first. An index
// on disk also reloads its reader whenever meta.json changes (merges publish
// through it); one in memory changes only by its own commits.
//
// Ownership: the index holds the engine index handle, its only writer (which
// holds ".tessary-writer.lock" on disk, so a second open of the same
// directory, in this or another process, fails while this one lives) and a
// reader. Destruction drops the handle, then the writer, which joins its
// threads and loses whatever was not committed, then the reader and its
// meta-file watch.
//
// Errors are `StoreError`s carrying the engine's (or the I/O layer's) text.
// An existing index whose first two fields are not the text fields "id" and
// "text" is refused rather than fed documents in the wrong fields.
//
// Thread safety: `index_document`, `delete_document` and `search` may run
// from several threads at once. `commit` must not overlap the writes or
// another commit, and destruction nothing at all (the store's text-index lock
// provides both); searches may run alongside a commit and see the commit
// before or after it, never part of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "src/common/store_error.h"
#include "src/text/text_index.h"
#include "tessary/src/index/index.h"
#include "tessary/src/indexer/index_writer.h"
#include "tessary/src/query/query_parser/query_parser.h"
#include "tessary/src/reader/index_reader.h"
#include "tessary/src/schema/schema.h"

namespace quorvex::text {

// The longest id a text document may carry: the indexer drops longer tokens,
// and the raw "id" token is the whole id, so a longer id could never be
// deleted or replaced.
inline constexpr std::size_t MAX_TEXT_ID_BYTES = 65'530;

// The writer budget of `config`, in bytes, saturated rather than wrapped so
// that an absurd value is refused by the writer instead of turning small.
[[nodiscard]] std::size_t writer_budget_bytes(const TextSearchConfig& config) noexcept;

// `text` without the leading and trailing characters of the Unicode
// White_Space property.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text) noexcept;

class EngineTextIndex final : public TextIndex {
 public:
  // "id" (field 0) then "text" (field 1); see the header comment.
  [[nodiscard]] static tessary::Schema create_schema();

  // `open_with_config` with the default 50 MB budget.
  [[nodiscard]] static StoreResult<std::unique_ptr<EngineTextIndex>> open(const std::filesystem::path& directory);
  // Creates `directory` and its parents when missing, then opens the index
  // in it, or creates one when it holds no "meta.json".
  [[nodiscard]] static StoreResult<std::unique_ptr<EngineTextIndex>> open_with_config(
      const std::filesystem::path& directory, const TextSearchConfig& config);
  // An index whose files live only in memory.
  [[nodiscard]] static StoreResult<std::unique_ptr<EngineTextIndex>> open_in_memory_with_config(
      const TextSearchConfig& config);

  EngineTextIndex(const EngineTextIndex&) = delete;
  EngineTextIndex& operator=(const EngineTextIndex&) = delete;
  ~EngineTextIndex() override;

  // Refuses an id longer than MAX_TEXT_ID_BYTES before queueing anything.
  [[nodiscard]] StoreResult<void> index_document(std::string_view id, std::string_view text) override;
  void delete_document(std::string_view id) override;
  [[nodiscard]] StoreResult<void> commit() override;
  // On disk, a commit that writes meta.json only in memory and syncs
  // nothing: a crash reopens the last `commit`. In memory the same as
  // `commit`, which costs no sync there.
  [[nodiscard]] StoreResult<bool> commit_visible() override;
  // The old writer is dropped (its threads joined, its lock released)
  // before the new one takes the lock.
  [[nodiscard]] StoreResult<void> reset_writer() override;
  // The opstamp of the last durable commit (meta.json's at open).
  [[nodiscard]] std::uint64_t commit_stamp() const override;
  // A blank query returns no hit without touching the reader. A hit whose
  // stored id cannot be read is left out, not replaced.
  [[nodiscard]] StoreResult<std::vector<TextHit>> search(std::string_view query_str,
                                                         std::uint64_t limit) const override;

 private:
  EngineTextIndex(tessary::Index index, tessary::IndexWriter writer, tessary::IndexReader reader,
                  std::size_t writer_budget, bool in_memory);

  [[nodiscard]] StoreResult<std::uint64_t> commit_writer(bool durable);

  [[nodiscard]] static StoreResult<std::unique_ptr<EngineTextIndex>> assemble(tessary::Index index,
                                                                              const TextSearchConfig& config,
                                                                              tessary::ReloadPolicy reload_policy,
                                                                              bool in_memory);

  // Declared in the reverse of the order they must be destroyed in.
  tessary::IndexReader reader_;
  // None only after a `reset_writer` that could not start a new writer.
  std::optional<tessary::IndexWriter> writer_;
  tessary::Index index_;
  std::size_t writer_budget_;
  bool in_memory_;
  std::uint64_t commit_stamp_;
  tessary::Field id_field_;
  tessary::Field text_field_;
  // Built once: a parser only reads the index's schema, which never changes,
  // and shares its tokenizer registry, so every search may use it at once.
  tessary::query::QueryParser parser_;
  // Makes a replacement's deletion and addition one step. A deletion removes
  // only documents stamped before it, so two replacements of one id
  // interleaved as delete, delete, add, add would keep both documents.
  std::mutex replace_mutex_;
};

}  // namespace quorvex::text
