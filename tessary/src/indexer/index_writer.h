// The single entry of an index's write path.
//
// An `IndexWriter` holds ".tessary-writer.lock" for its whole life, so at
// most one exists per index directory across processes. Every operation
// takes one opstamp from the writer's `Stamper`: `add_document` sends the
// document through a channel of at most 10,000 batches to the indexing
// workers (indexing_worker.h), `delete_query` queues a compiled query on
// the `DeleteQueue` and `delete_term` the term itself when its field is
// indexed (term_deletion.h; any other term as a compiled term query), and
// `commit` ends the current
// generation of workers (channel, status and threads), joins them, starts
// the next one and lets the segment updater publish meta.json. A deletion
// removes only documents stamped before it.
//
// Worker threads are plain threads named "thrd-tessary-index" followed by a
// number that grows over the writer's life (Linux keeps the first 15
// bytes; `worker_names` keeps them whole). Each holds shared handles only,
// never the writer.
//
// Failures: a worker that fails or throws kills its generation's status:
// `add_document` then returns ErrorInThread "An index writer was killed.. A
// worker thread encountered an error (io::Error most likely) or panicked."
// and `add_indexing_worker` ErrorInThread "The index writer was killed. It
// can happen if an indexing worker encountered an Io error for instance."
// until the next `prepare_commit`, which returns the worker's error (a
// thrown exception as ErrorInThread with its text). That commit still joins
// every old worker and starts a full new generation, so the writer keeps
// working; when a new worker cannot be started, the new status is killed as
// well, and additions report it instead of filling a channel nobody reads.
//
// Destruction kills the segment updater (no segment is registered, no merge
// starts, running merges stop), ends the stream, joins every worker, shuts
// the updater down (its thread and the merge threads are joined), then
// releases the lock. Nothing uncommitted survives; meta.json is untouched.
//
// Thread safety: `add_document`, `delete_term` and `delete_query` may be
// called from any number of threads at once. `prepare_commit`, `commit`,
// `add_indexing_worker`, moves and destruction need exclusive access: the
// caller must not run them while another thread uses the writer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessary/common/thread_pool.h"
#include "tessary/src/directory/directory.h"
#include "tessary/src/document/compact_doc.h"
#include "tessary/src/document/compact_doc_pool.h"
#include "tessary/src/error/future_result.h"
#include "tessary/src/index/index.h"
#include "tessary/src/query/query.h"
#include "tessary/src/schema/term.h"

namespace tessary::indexer {

class SegmentUpdater;

// Channel capacity, in batches.
inline constexpr std::size_t PIPELINE_MAX_SIZE_IN_DOCS = 10'000;
inline constexpr const char* WORKER_THREAD_NAME_PREFIX = "thrd-tessary-index";

struct IndexWriterOptions {
  std::size_t memory_budget_per_thread = 0;
  std::size_t num_worker_threads = 0;
  std::size_t num_merge_threads = 0;
  friend bool operator==(const IndexWriterOptions&, const IndexWriterOptions&) = default;
};

class PreparedCommit;

class IndexWriter {
 public:
  // Builds the writer around `directory_lock` (taken by the caller). Refuses
  // a per-thread budget below MEMORY_BUDGET_NUM_BYTES_MIN ("The memory arena
  // in bytes per thread needs to be at least 15000000.") or above
  // MEMORY_BUDGET_NUM_BYTES_MAX ("The memory arena in bytes per thread
  // cannot exceed 4293967295"), and no worker at all ("The number of
  // indexing threads must be at least 1."), all `InvalidArgument`; returns
  // load_metas' and the segment updater's errors, and IoError when a worker
  // thread cannot be started. `spawner` starts the worker threads (tests
  // make it fail). On every error the lock is released and every thread
  // already started is joined.
  [[nodiscard]] static TessaryResult<IndexWriter> create(
      Index index, IndexWriterOptions options, DirectoryLock directory_lock,
      ThreadPool::ThreadSpawner spawner = ThreadPool::default_spawner());

  IndexWriter(IndexWriter&&) noexcept;
  // Destroys the writer held here first (see the header comment).
  IndexWriter& operator=(IndexWriter&&) noexcept;
  IndexWriter(const IndexWriter&) = delete;
  IndexWriter& operator=(const IndexWriter&) = delete;
  ~IndexWriter();

  // Stamps `document` and hands it to the workers, waiting while 10,000
  // batches are queued. The stamp is used up even when this fails.
  [[nodiscard]] TessaryResult<Opstamp> add_document(document::CompactDoc document) const;
  // Deletes the documents holding `term` (a term query without scoring).
  // Never fails: a term the schema cannot compile queues nothing and still
  // takes an opstamp.
  Opstamp delete_term(Term term) const;
  // Deletes the documents `query` matches; returns its compile error, in
  // which case no opstamp is taken.
  [[nodiscard]] TessaryResult<Opstamp> delete_query(const query::Query& query) const;

  // Ends the current generation and starts the next (header comment), then
  // takes the commit opstamp. A commit that is not `durable` makes the
  // documents visible to this process's readers and leaves meta.json and
  // every sync to the next durable commit (segment_updater.h): a crash
  // before it reopens the last durable commit.
  [[nodiscard]] TessaryResult<PreparedCommit> prepare_commit(bool durable = true);
  // `prepare_commit`, then the commit task; returns the commit opstamp.
  [[nodiscard]] TessaryResult<Opstamp> commit(bool durable = true);
  // Starts one more worker of the current generation.
  [[nodiscard]] TessaryResult<void> add_indexing_worker();

  [[nodiscard]] const Index& index() const noexcept;
  [[nodiscard]] const IndexWriterOptions& options() const noexcept;
  // The opstamp of meta.json when the writer was created.
  [[nodiscard]] Opstamp committed_opstamp() const noexcept;
  // The full names of the running workers, in spawn order.
  [[nodiscard]] std::vector<std::string> worker_names() const;
  [[nodiscard]] const SegmentUpdater& segment_updater() const noexcept;
  // Where the workers hand back the documents they have indexed: a caller
  // that takes its documents from here reuses their buffers (see
  // compact_doc_pool.h). Shared with the workers; lives as long as the
  // writer at least.
  [[nodiscard]] document::CompactDocPool& document_pool() const noexcept;

  struct State;

 private:
  friend class PreparedCommit;
  explicit IndexWriter(std::unique_ptr<State> state);

  // The destruction steps; does nothing on a moved-from writer.
  void shut_down() noexcept;

  std::unique_ptr<State> state_;
};

// A commit whose workers have been joined and whose opstamp is taken; the
// commit task is scheduled by `commit` or `commit_future`. Borrows the
// writer, which must outlive it and not be used meanwhile.
class PreparedCommit {
 public:
  [[nodiscard]] Opstamp opstamp() const noexcept { return opstamp_; }
  // Schedules the commit task and waits for it. Errors: the task's own, or
  // SystemError "Segment updater killed" / "A segment_updater future did
  // not succeed. This should never happen.".
  [[nodiscard]] TessaryResult<Opstamp> commit() &&;
  // Schedules the commit task and returns its pending result.
  [[nodiscard]] FutureResult<Opstamp> commit_future() &&;

 private:
  friend class IndexWriter;
  PreparedCommit(IndexWriter& index_writer, Opstamp opstamp, bool durable)
      : index_writer_(&index_writer), opstamp_(opstamp), durable_(durable) {}

  IndexWriter* index_writer_;
  std::optional<std::string> payload_;
  Opstamp opstamp_;
  bool durable_;
};

}  // namespace tessary::indexer
