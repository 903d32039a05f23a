#include "tessary/src/indexer/indexing_worker.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/delete_application.h"
#include "tessary/src/indexer/segment_entry.h"
#include "tessary/src/indexer/segment_writer.h"
#include "tessary/src/indexer/term_deletion.h"

namespace tessary::indexer {
namespace {

// The receiving end without empty batches. Batches are taken from the
// channel in runs of up to 64: one lock per run rather than per document,
// a lock shared with the caller and the other workers. What a worker has
// taken stays with it, for its next segment when the current one is full,
// and goes down with it when it fails, as the segment it indexes does. A
// document waited in a queue up to 10,000 deep and has left this core's
// caches, so the documents a few batches ahead are brought in while the
// current one is indexed.
class BatchStream {
 public:
  explicit BatchStream(Receiver<OperationBatch> receiver) : receiver_(std::move(receiver)) {
    run_.reserve(RUN);
  }

  // The next batch, left in place; null once the stream has ended.
  OperationBatch* peek() {
    while (true) {
      for (; head_ < run_.size(); ++head_) {
        if (!run_[head_].empty()) return &run_[head_];
      }
      run_.clear();
      head_ = 0;
      if (receiver_.recv_many(run_, RUN) == 0) return nullptr;
    }
  }

  std::optional<OperationBatch> next() {
    if (peek() == nullptr) return std::nullopt;
    // Written here rather than in a helper: the compiler takes a function
    // that only prefetches for one without effect and drops its calls. The
    // first document of a batch is enough: the text index and most callers
    // send one per batch.
    if (head_ + AHEAD < run_.size() && !run_[head_ + AHEAD].empty()) {
      const document::CompactDoc& ahead = run_[head_ + AHEAD].front().document;
      const std::span<const std::uint8_t> bytes = ahead.node_data();
      __builtin_prefetch(ahead.field_values().data());
      for (std::size_t at = 0; at < bytes.size() && at < PREFETCH_BYTES; at += 64) {
        __builtin_prefetch(bytes.data() + at);
      }
    }
    return std::move(run_[head_++]);
  }

 private:
  static constexpr std::size_t RUN = 64;
  static constexpr std::size_t AHEAD = 2;
  static constexpr std::size_t PREFETCH_BYTES = 256;

  Receiver<OperationBatch> receiver_;
  std::vector<OperationBatch> run_;
  std::size_t head_ = 0;
};

// Indexed documents, handed back to the pool a run at a time: one lock per
// run. What is left goes back when the worker's segment is done or fails.
class SpentDocuments {
 public:
  explicit SpentDocuments(document::CompactDocPool* pool) : pool_(pool) {
    if (pool_ != nullptr) spent_.reserve(RUN);
  }
  SpentDocuments(const SpentDocuments&) = delete;
  SpentDocuments& operator=(const SpentDocuments&) = delete;
  ~SpentDocuments() { hand_back(); }

  void add(OperationBatch& batch) {
    // Unused, the documents are freed with their batch as before.
    if (pool_ == nullptr || !pool_->in_use()) return;
    for (AddOperation& operation : batch) spent_.push_back(std::move(operation.document));
    if (spent_.size() >= RUN) hand_back();
  }

  void hand_back() {
    if (pool_ != nullptr && !spent_.empty()) pool_->give_back(spent_);
  }

 private:
  static constexpr std::size_t RUN = 64;

  document::CompactDocPool* pool_;
  std::vector<document::CompactDoc> spent_;
};

TessaryResult<void> index_documents(std::size_t memory_budget, Segment segment, BatchStream& batches,
                                    const SegmentUpdater& segment_updater, DeleteCursor delete_cursor,
                                    document::CompactDocPool* document_pool) {
  ASSIGN_OR_RETURN(SegmentWriter segment_writer, SegmentWriter::for_segment(memory_budget, segment));
  const std::size_t full_at = memory_budget > MARGIN_IN_BYTES ? memory_budget - MARGIN_IN_BYTES : 0;
  SpentDocuments spent(document_pool);
  while (std::optional<OperationBatch> batch = batches.next()) {
    for (const AddOperation& operation : *batch) TRY(segment_writer.add_document(operation));
    spent.add(*batch);
    ASSIGN_OR_RETURN(const bool full, segment_writer.reaches_mem_usage(full_at));
    if (full) break;
  }
  spent.hand_back();
  // The writer is going away: nothing of this segment may survive it.
  if (!segment_updater.is_alive()) return {};
  TRY(segment_writer.flush_pending_tokens());

  const std::uint32_t max_doc = segment_writer.max_doc();
  const bool deletions_queued = delete_cursor.get() != nullptr;
  std::optional<std::optional<BitSet>> alive_in_memory = apply_term_deletes_in_memory(segment_writer, delete_cursor);
  std::vector<Opstamp> doc_opstamps;
  {
    // A commit that only makes documents visible leaves its segments'
    // syncs to the next durable one.
    const LeaveSegmentsUnsynced unsynced(!segment_updater.commits_durably());
    ASSIGN_OR_RETURN(doc_opstamps, std::move(segment_writer).finalize());
  }
  const Segment written = segment.with_max_doc(max_doc);
  std::optional<BitSet> alive;
  std::shared_ptr<const SegmentReader> read_back;
  if (alive_in_memory) {
    // Read back as when the deletions ran on it: a segment whose files
    // cannot be opened fails its worker here, not at the first search. The
    // reader serves the commit's deletions next.
    if (deletions_queued && max_doc > 0) {
      ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(written));
      read_back = std::make_shared<const SegmentReader>(std::move(reader));
    }
    alive = std::move(*alive_in_memory);
  } else {
    ASSIGN_OR_RETURN(alive, apply_deletes(written, delete_cursor, doc_opstamps));
  }
  SegmentEntry entry(written.meta(), std::move(delete_cursor), std::move(alive));
  entry.reader = std::move(read_back);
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
                        worker.delete_cursor, worker.document_pool.get()));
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

std::optional<std::optional<BitSet>> apply_term_deletes_in_memory(SegmentWriter& writer, DeleteCursor& cursor) {
  const std::span<const Opstamp> doc_opstamps = writer.doc_opstamps();
  if (cursor.get() == nullptr || doc_opstamps.empty()) return std::optional<BitSet>();
  const Opstamp target = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  // Restored when a deletion turns out to need the written segment.
  const DeleteCursor start = cursor;
  constexpr std::size_t LOOKUP_BATCH = 64;
  BitSet alive = BitSet::with_max_value_and_full(static_cast<std::uint32_t>(doc_opstamps.size()));
  bool changed = false;
  std::vector<const Term*> terms;
  terms.reserve(LOOKUP_BATCH);
  while (true) {
    const std::span<const DeleteOperation> run = cursor.current_run();
    std::size_t n = 0;
    while (n < run.size() && run[n].opstamp <= target) ++n;
    for (std::size_t first = 0; first < n; first += LOOKUP_BATCH) {
      const std::span<const DeleteOperation> batch = run.subspan(first, std::min(LOOKUP_BATCH, n - first));
      terms.clear();
      for (const DeleteOperation& operation : batch) {
        if (operation.term == nullptr) {
          cursor = start;
          return std::nullopt;
        }
        terms.push_back(&operation.term->term());
      }
      const bool answered = writer.for_each_term_docs(terms, [&](std::size_t i, std::span<const DocId> docs) {
        const Opstamp deletion = batch[i].opstamp;
        for (const DocId doc : docs) {
          // A document added at or after the deletion survives it.
          if (doc_opstamps[doc] >= deletion) continue;
          alive.remove(doc);
          changed = true;
        }
      });
      if (!answered) {
        cursor = start;
        return std::nullopt;
      }
    }
    cursor.advance_in_run(n);
    if (n == 0 || n < run.size()) break;
  }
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
