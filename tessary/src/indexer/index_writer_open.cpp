// The `Index` functions that open a writer. They are declared with the
// index handle but live here, so that the index library never depends on
// the indexer.
#include <functional>
#include <utility>

#include "tessary/src/index/index.h"
#include "tessary/src/indexer/index_writer.h"
#include "tessary/src/indexer/segment_updater.h"

namespace tessary {
namespace {

constexpr const char* LOCK_FAILURE_TEXT =
    "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
    "`IndexWriter` working on this `Directory`, in this process or in a different process.";

}  // namespace

// The budget is a total for the whole writer, to be divided among its workers, unlike the
// per-thread figure the two lower-level functions take.
TessaryResult<IndexWriter> Index::writer(std::size_t memory_budget_in_bytes) const {
  return writer_with_parallelism(memory_budget_in_bytes, available_parallelism);
}

TessaryResult<IndexWriter> Index::writer_with_parallelism(
    std::size_t memory_budget_in_bytes, const std::function<IoResult<std::size_t>()>& parallelism) const {
  // Asked before the lock is taken, so a failure here returns with nothing to release.
  auto available = parallelism();
  if (!available) return quorvex::make_error(TessaryError(std::move(available).error()));
  const WriterBudget budget = split_memory_budget(memory_budget_in_bytes, *available);
  return writer_with_num_threads(budget.num_threads, budget.per_thread);
}

TessaryResult<IndexWriter> Index::writer_with_num_threads(std::size_t num_threads,
                                                          std::size_t memory_budget_per_thread) const {
  // Initialized by position: the budget precedes the thread count, the reverse of this function's
  // parameters. Both are std::size_t, so swapping them would still compile.
  return writer_with_options(
      IndexWriterOptions{memory_budget_per_thread, num_threads, indexer::NUM_MERGE_THREADS});
}

// The other openers all end here. Options are checked only in `create`, after the lock: zero
// worker threads gives InvalidArgument when the lock is free, but a lock failure when it is held.
TessaryResult<IndexWriter> Index::writer_with_options(const IndexWriterOptions& options) const {
  auto lock = directory().acquire_lock(INDEX_WRITER_LOCK);
  if (!lock) return quorvex::make_error(TessaryError::lock_failure(std::move(lock).error(), LOCK_FAILURE_TEXT));
  // The writer gets its own copy of this handle, and the lock moves in with it.
  return IndexWriter::create(*this, options, std::move(*lock));
}

}  // namespace tessary
