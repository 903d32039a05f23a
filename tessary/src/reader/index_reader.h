// The index reader: searchable generations of an index's last commit.
//
// An `IndexReader` owns the current `Searcher`: the segment readers and
// document-store readers of every segment that meta.json listed when the
// generation was built. `searcher` is one atomic load of a shared pointer;
// a thread that took a searcher keeps its snapshot whatever reloads follow.
// `reload` builds a new generation from the latest meta.json and swaps it in;
// on failure the current searcher stays current and the error is returned
// (nothing of the failed generation survives but its drawn id).
//
// Building a generation (`InnerIndexReader::create_searcher`) takes META_LOCK
// (blocking; a lock error is LockFailure without message), loads meta.json,
// opens one segment reader per listed segment in order (a reload keeps the
// previous generation's reader of a segment whose id, document count and
// deletes are unchanged: its files are immutable, so a reader opened again
// would read the same bytes), releases the lock,
// draws the generation id (fetch-and-add, the first is 0), registers the
// generation in the reader's inventory, opens the document-store readers
// and runs the warmers (warming.h). Errors come back unchanged.
//
// Under `OnCommitWithDelay` a directory watch reloads whenever meta.json
// changes; its callback holds the inner reader and discards errors. The
// watch ends when the `IndexReader` is dropped; dropping it waits for a
// reload the watch is running, so no watch thread outlives the reader.
//
// Reloads are serialised by one mutex per reader, held from building the
// generation to the swap (lock order: that mutex, then META_LOCK). A reload
// run by the watch may otherwise load the previous meta.json and land after
// the reload that follows a commit, making a search miss what the commit
// just wrote; serialised, the searcher swapped in last was also loaded last.
//
// Thread safety: `searcher` and `reload` may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tessary/src/core/searcher.h"
#include "tessary/src/core/searcher_generation.h"
#include "tessary/src/directory/watch_callback.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/index/index.h"
#include "tessary/src/reader/warming.h"

namespace tessary {

enum class ReloadPolicy : std::uint8_t {
  // The searcher changes only when the owner reloads.
  Manual = 0,
  // Also reloaded whenever meta.json changes (a directory watch).
  OnCommitWithDelay = 1,
};

class IndexReader;

class IndexReaderBuilder {
 public:
  // Reload on commit, no warmers, 1 warming thread, 100 cached blocks.
  explicit IndexReaderBuilder(Index index) : index_(std::move(index)) {}

  IndexReaderBuilder& reload_policy(ReloadPolicy policy) & {
    reload_policy_ = policy;
    return *this;
  }
  IndexReaderBuilder&& reload_policy(ReloadPolicy policy) && { return std::move(reload_policy(policy)); }
  // The capacity, in decompressed blocks, of each document-store reader's
  // block cache.
  IndexReaderBuilder& doc_store_cache_num_blocks(std::size_t num_blocks) & {
    doc_store_cache_num_blocks_ = num_blocks;
    return *this;
  }
  IndexReaderBuilder&& doc_store_cache_num_blocks(std::size_t num_blocks) && {
    return std::move(doc_store_cache_num_blocks(num_blocks));
  }

  [[nodiscard]] ReloadPolicy reload_policy() const noexcept { return reload_policy_; }
  [[nodiscard]] const Index& index() const noexcept { return index_; }
  [[nodiscard]] const std::vector<std::weak_ptr<Warmer>>& warmers() const noexcept { return warmers_; }
  [[nodiscard]] std::size_t num_warming_threads() const noexcept { return num_warming_threads_; }
  [[nodiscard]] std::size_t doc_store_cache_num_blocks() const noexcept { return doc_store_cache_num_blocks_; }

  [[nodiscard]] TessaryResult<IndexReader> try_into() const;

 private:
  ReloadPolicy reload_policy_ = ReloadPolicy::OnCommitWithDelay;
  Index index_;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  std::size_t num_warming_threads_ = 1;
  std::size_t doc_store_cache_num_blocks_ = 100;
};

class InnerIndexReader {
 public:
  // Builds the first generation (see above).
  [[nodiscard]] static TessaryResult<std::shared_ptr<InnerIndexReader>> create(Index index,
                                                                              std::size_t doc_store_cache_num_blocks,
                                                                              WarmingState warming_state,
                                                                              GenerationInventory inventory);

  // `previous`, when given, lends the readers of the segments it shares
  // with the new generation.
  [[nodiscard]] static TessaryResult<std::shared_ptr<const SearcherInner>> create_searcher(
      const Index& index, std::size_t doc_store_cache_num_blocks, const WarmingState& warming_state,
      std::atomic<std::uint64_t>& searcher_generation_counter, const GenerationInventory& inventory,
      const SearcherInner* previous = nullptr);

  [[nodiscard]] TessaryResult<void> reload();
  [[nodiscard]] Searcher searcher() const { return Searcher(searcher_.load()); }
  [[nodiscard]] const GenerationInventory& inventory() const noexcept { return searcher_generation_inventory_; }

 private:
  InnerIndexReader(Index index, std::size_t doc_store_cache_num_blocks, WarmingState warming_state,
                   GenerationInventory inventory);

  std::size_t doc_store_cache_num_blocks_;
  Index index_;
  WarmingState warming_state_;
  std::atomic<std::shared_ptr<const SearcherInner>> searcher_;
  std::atomic<std::uint64_t> searcher_generation_counter_{0};
  GenerationInventory searcher_generation_inventory_;
  std::mutex reload_mutex_;
};

class IndexReader {
 public:
  [[nodiscard]] TessaryResult<void> reload() const { return inner_->reload(); }
  [[nodiscard]] Searcher searcher() const { return inner_->searcher(); }
  // Every generation some searcher still holds.
  [[nodiscard]] std::vector<TrackedGeneration> live_generations() const { return inner_->inventory().list(); }

 private:
  friend class IndexReaderBuilder;
  IndexReader(std::shared_ptr<InnerIndexReader> inner, std::optional<WatchHandle> watch_handle)
      : inner_(std::move(inner)), watch_handle_opt_(std::move(watch_handle)) {}

  std::shared_ptr<InnerIndexReader> inner_;
  std::optional<WatchHandle> watch_handle_opt_;
};

}  // namespace tessary
