// The loop of one indexing worker thread.
//
// A worker takes batches from its receiving end and builds one in-memory
// segment at a time: it feeds the documents to a `SegmentWriter` until the
// writer's memory use reaches the budget minus a 1,000,000-byte margin
// (checked between batches) or the stream ends, writes the segment, applies
// the deletions queued so far to it and registers it with the segment
// updater as uncommitted, waiting for the registration. Only the end of the
// stream (every sender gone, queue drained) ends it with success and
// defuses its bomb; any error ends it with that error and lets the bomb
// kill the writer status. When the updater was killed (writer being
// destroyed) a segment is dropped unfinished and the worker keeps draining.
//
// `indexing_worker_body` is what a worker thread runs: it catches
// everything, so that an exception (an allocation failure included) becomes
// an `ErrorInThread` carrying its text instead of ending the process.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "tessary/common/bitset.h"
#include "tessary/src/document/compact_doc_pool.h"
#include "tessary/src/index/index.h"
#include "tessary/src/indexer/delete_queue.h"
#include "tessary/src/indexer/segment_updater.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tessary/src/indexer/writer_status.h"

namespace tessary::indexer {

// Memory kept free below the per-thread budget when deciding a segment is
// full: the check runs only between batches.
inline constexpr std::size_t MARGIN_IN_BYTES = 1'000'000;

struct IndexingWorker {
  Receiver<OperationBatch> receiver;
  DeleteCursor delete_cursor;
  IndexWriterBomb bomb;
  std::size_t mem_budget = 0;
  Index index;
  SegmentUpdater segment_updater;
  // Takes the indexed documents back for reuse.
  std::shared_ptr<document::CompactDocPool> document_pool;
};

[[nodiscard]] TessaryResult<void> indexing_worker_body(IndexingWorker worker) noexcept;

// The alive documents of the just-written `segment` after running the
// deletions of `cursor` up to its newest document on it (a deletion removes
// only documents stamped before it); none when no document was hit, and
// without opening a reader when the cursor has nothing queued.
[[nodiscard]] TessaryResult<std::optional<BitSet>> apply_deletes(const Segment& segment, DeleteCursor& cursor,
                                                                 std::span<const Opstamp> doc_opstamps);

// The same result for the segment still in `writer`, answered from its
// in-memory terms when every deletion to run is a term deletion of a field
// without JSON paths (those an index replacing documents by id queues), so
// that no reader is opened; the cursor then moves as `apply_deletes` moves
// it. None, with the cursor untouched, when some deletion needs the written
// segment.
[[nodiscard]] std::optional<std::optional<BitSet>> apply_term_deletes_in_memory(SegmentWriter& writer,
                                                                                DeleteCursor& cursor);

}  // namespace tessary::indexer
