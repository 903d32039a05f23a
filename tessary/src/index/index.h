// The engine's handle on one index.
//
// An `Index` holds the index's managed directory, its schema and settings,
// the single-thread executor, two tokenizer registries (one for indexed
// text, one for fast-field text, each the default registry of four
// analyzers) and the inventory of its segment metas. Copies are cheap and
// share the directory's state, the schema, both registries (an analyzer
// registered through one copy is seen by all), the inventory and the
// executor; the settings are copied by value, and `set_tokenizers` replaces
// the registry of that one copy.
//
// Creating an index writes its first meta.json (no segments, opstamp 0)
// before the handle is returned; `IndexBuilder` (index_builder.h) does the
// work. Opening reads meta.json and registers its segments in the inventory.
//
// Errors are `TessaryError` values:
// - `create_in_dir` / `open_in_dir`: a path that cannot be opened as a folder
//   gives `OpenDirectoryError`; `create_in_dir` on a folder holding
//   "meta.json" gives `IndexAlreadyExists` and leaves the folder untouched;
//   opening without "meta.json" gives `OpenReadError` (file does not exist);
//   a damaged meta.json gives load_metas' `DataCorruption`.
// - `writer*`: see the writer functions below.
//
// Thread safety: an `Index` and its copies may be used from several threads;
// the shared parts carry their own locks. `set_tokenizers` and
// `set_fast_field_tokenizers` change the handle itself and must not race
// with other uses of that same handle (copies are unaffected). At most one writer per index
// directory exists at a time (the writer lock file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessary/common/writer.h"
#include "tessary/src/directory/managed_directory.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/index/executor.h"
#include "tessary/src/index/index_meta.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/tokenizer/tokenizer_manager.h"

namespace tessary {

using tokenizer::TokenizerManager;

namespace indexer {
class IndexWriter;
struct IndexWriterOptions;
}  // namespace indexer
using indexer::IndexWriter;
using indexer::IndexWriterOptions;
class IndexReaderBuilder;
class Segment;

// The smallest and largest memory budget of one indexing thread. The largest
// is 2^32 - 1 minus 1,000,000: one thread's memory arena is limited to 4,096
// pages of 1 MiB.
inline constexpr std::size_t MEMORY_BUDGET_NUM_BYTES_MIN = 15'000'000;
inline constexpr std::size_t MEMORY_BUDGET_NUM_BYTES_MAX = 4'293'967'295;
// Indexing threads that `Index::writer` starts at most.
inline constexpr std::size_t MAX_NUM_THREAD = 8;

// The logical processors this process may run on (the affinity mask), or the
// I/O error of asking for it.
[[nodiscard]] IoResult<std::size_t> available_parallelism();

// How `Index::writer` splits an overall budget: at most `MAX_NUM_THREAD` and
// at most `parallelism` threads (at least 1), fewer when the share per
// thread would fall below `MEMORY_BUDGET_NUM_BYTES_MIN`.
struct WriterBudget {
  std::size_t num_threads;
  std::size_t per_thread;
  friend bool operator==(const WriterBudget&, const WriterBudget&) = default;
};
[[nodiscard]] WriterBudget split_memory_budget(std::size_t overall_budget, std::size_t parallelism) noexcept;

class Index {
 public:
  // Opens `directory_path` as an on-disk directory and creates a new index
  // there (see the errors above).
  [[nodiscard]] static TessaryResult<Index> create_in_dir(const std::string& directory_path, Schema schema);
  // A new index in a new in-memory directory. Never fails; an error here is a
  // broken invariant (InvariantViolation).
  [[nodiscard]] static Index create_in_ram(Schema schema);
  // Opens the existing index in `directory_path`.
  [[nodiscard]] static TessaryResult<Index> open_in_dir(const std::string& directory_path);
  // Wraps `directory` in a managed directory, loads meta.json and opens it.
  [[nodiscard]] static TessaryResult<Index> open(std::unique_ptr<Directory> directory);
  // An index over `directory` with the schema and settings of `metas`, two
  // fresh default registries and the given inventory.
  [[nodiscard]] static Index open_from_metas(ManagedDirectory directory, const IndexMeta& metas,
                                             SegmentMetaInventory inventory);
  // Whether `directory` holds "meta.json".
  [[nodiscard]] static TessaryResult<bool> exists(const Directory& directory);

  [[nodiscard]] const ManagedDirectory& directory() const noexcept { return directory_; }
  // A shared handle on the schema.
  [[nodiscard]] Schema schema() const { return schema_; }
  [[nodiscard]] const IndexSettings& settings() const noexcept { return settings_; }
  [[nodiscard]] const Executor& executor() const noexcept { return executor_; }
  [[nodiscard]] const TokenizerManager& tokenizers() const noexcept { return tokenizers_; }
  [[nodiscard]] const TokenizerManager& fast_field_tokenizers() const noexcept { return fast_field_tokenizers_; }
  [[nodiscard]] const SegmentMetaInventory& inventory() const noexcept { return inventory_; }
  void set_tokenizers(TokenizerManager tokenizers) { tokenizers_ = std::move(tokenizers); }
  void set_fast_field_tokenizers(TokenizerManager tokenizers) { fast_field_tokenizers_ = std::move(tokenizers); }

  // Reads meta.json and registers its segments in this index's inventory.
  [[nodiscard]] TessaryResult<IndexMeta> load_metas() const;
  // The segments of the last commit.
  [[nodiscard]] TessaryResult<std::vector<SegmentMeta>> searchable_segment_metas() const;
  [[nodiscard]] TessaryResult<std::vector<Segment>> searchable_segments() const;
  // Every segment meta of the inventory that something still holds.
  [[nodiscard]] std::vector<SegmentMeta> list_all_segment_metas() const;
  [[nodiscard]] Segment segment(SegmentMeta meta) const;
  // A segment with a fresh random id and max_doc 0, registered.
  [[nodiscard]] Segment new_segment() const;
  // A registered meta without deletes.
  [[nodiscard]] SegmentMeta new_segment_meta(SegmentId segment_id, std::uint32_t max_doc) const;

  // Reader settings over a copy of this index: reload on commit, no warmers,
  // 1 warming thread, 100 cached document-store blocks.
  [[nodiscard]] IndexReaderBuilder reader_builder() const;

  // The writer functions are defined by the indexer library
  // (tessary/src/indexer/index_writer.h), which callers link.
  //
  // The writer of this index with `memory_budget_in_bytes` split over the
  // processors available (see `split_memory_budget`). Errors: the processor
  // count cannot be read (`IoError`), then those of `writer_with_options`.
  [[nodiscard]] TessaryResult<IndexWriter> writer(std::size_t memory_budget_in_bytes) const;
  // `writer` with the processor count taken from `parallelism` instead of the
  // machine, so that the split can be tested on any machine.
  [[nodiscard]] TessaryResult<IndexWriter> writer_with_parallelism(
      std::size_t memory_budget_in_bytes, const std::function<IoResult<std::size_t>()>& parallelism) const;
  // `writer_with_options` with 4 merge threads.
  [[nodiscard]] TessaryResult<IndexWriter> writer_with_num_threads(std::size_t num_threads,
                                                                   std::size_t memory_budget_per_thread) const;
  // Takes ".tessary-writer.lock" (failure: `LockFailure` with the lock text),
  // then builds the writer (`IndexWriter::create`, with its errors); on
  // every error the lock is released again.
  [[nodiscard]] TessaryResult<IndexWriter> writer_with_options(const IndexWriterOptions& options) const;

 private:
  Index(ManagedDirectory directory, Schema schema, IndexSettings settings, SegmentMetaInventory inventory);

  ManagedDirectory directory_;
  Schema schema_;
  IndexSettings settings_;
  Executor executor_;
  TokenizerManager tokenizers_;
  TokenizerManager fast_field_tokenizers_;
  SegmentMetaInventory inventory_;
};

}  // namespace tessary
