#include "tessary/src/indexer/indexing_worker.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/delete_application.h"
#include "tessary/src/indexer/segment_entry.h"
#include "tessary/src/indexer/segment_writer.h"

namespace tessary::indexer {
namespace {

// The receiving end without empty batches, with one batch of look-ahead.
class BatchStream {
 public:
  explicit BatchStream(Receiver<OperationBatch> receiver) : receiver_(std::move(receiver)) {}

  // The next batch, left in place; null once the stream has ended.
  OperationBatch* peek() {
    while (!peeked_) {
      std::optional<OperationBatch> batch = receiver_.recv();
      if (!batch) return nullptr;
      if (!batch->empty()) peeked_ = std::move(batch);
    }
    return &*peeked_;
  }

  std::optional<OperationBatch> next() {
    if (peek() == nullptr) return std::nullopt;
    return std::exchange(peeked_, std::nullopt);
  }

 private:
  Receiver<OperationBatch> receiver_;
  std::optional<OperationBatch> peeked_;
};

TessaryResult<void> index_documents(std::size_t memory_budget, Segment segment, BatchStream& batches,
                                    const SegmentUpdater& segment_updater, DeleteCursor delete_cursor) {
  ASSIGN_OR_RETURN(SegmentWriter segment_writer, SegmentWriter::for_segment(memory_budget, segment));
  const std::size_t full_at = memory_budget > MARGIN_IN_BYTES ? memory_budget - MARGIN_IN_BYTES : 0;
  while (std::optional<OperationBatch> batch = batches.next()) {
    for (AddOperation& operation : *batch) TRY(segment_writer.add_document(std::move(operation)));
    if (segment_writer.mem_usage() >= full_at) break;
  }
  // The writer is going away: nothing of this segment may survive it.
  if (!segment_updater.is_alive()) return {};

  const std::uint32_t max_doc = segment_writer.max_doc();
  ASSIGN_OR_RETURN(const std::vector<Opstamp> doc_opstamps, std::move(segment_writer).finalize());
  const Segment written = segment.with_max_doc(max_doc);
  ASSIGN_OR_RETURN(std::optional<BitSet> alive, apply_deletes(written, delete_cursor, doc_opstamps));
  SegmentEntry entry(written.meta(), std::move(delete_cursor), std::move(alive));
  return segment_updater.schedule_add_segment(std::move(entry)).wait();
}

TessaryResult<void> run_indexing_worker(IndexingWorker worker) {
  BatchStream batches(std::move(worker.receiver));
  while (true) {
    const OperationBatch* first = batches.peek();
    if (first == nullptr) {
      worker.bomb.defuse();
      return {};
    }
    // Deletions older than the segment's first document cannot touch it.
    worker.delete_cursor.skip_to(first->front().opstamp);
    TRY(index_documents(worker.mem_budget, worker.index.new_segment(), batches, worker.segment_updater,
                        worker.delete_cursor));
  }
}

}  // namespace

TessaryResult<std::optional<BitSet>> apply_deletes(const Segment& segment, DeleteCursor& cursor,
                                                   std::span<const Opstamp> doc_opstamps) {
  if (cursor.get() == nullptr || doc_opstamps.empty()) return std::optional<BitSet>();
  const Opstamp target = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  ASSIGN_OR_RETURN(const SegmentReader reader, SegmentReader::open(segment));
  BitSet alive = BitSet::with_max_value_and_full(static_cast<std::uint32_t>(doc_opstamps.size()));
  ASSIGN_OR_RETURN(const bool changed, compute_deleted_bitset(alive, reader, cursor,
                                                              DocToOpstampMapping::with_map(doc_opstamps), target));
  if (!changed) return std::optional<BitSet>();
  return std::optional<BitSet>(std::move(alive));
}

TessaryResult<void> indexing_worker_body(IndexingWorker worker) noexcept {
  // The bomb lives in the worker: an exception unwinds it (killing the
  // status) before the handler turns the exception into an error.
  try {
    return run_indexing_worker(std::move(worker));
  } catch (const std::exception& error) {
    return quorvex::make_error(TessaryError::error_in_thread(error.what()));
  } catch (...) {
    return quorvex::make_error(TessaryError::error_in_thread("An indexing worker failed with an unknown exception."));
  }
}

}  // namespace tessary::indexer
