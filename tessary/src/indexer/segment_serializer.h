// The open output files of one segment being written: the document store
// (".store"), the fast fields (".fast"), the field norms (".fieldnorm") and
// the inverted index (".term", ".idx", ".pos"), created in that order.
//
// `close` completes them in a fixed order: ".fieldnorm" if its serializer
// was not taken out, ".fast", then ".term", ".idx" and ".pos", then
// ".store" (joining the store's compressor thread, if any). The first five
// (".fieldnorm" also when taken out, see `deferred_syncs`) are synced
// together, on threads of their own, while ".store" is finished; `close`
// returns once all six are durable. A serializer dropped without
// `close` leaves its files unfinished; they belong to no segment until the
// caller registers one.
//
// Belongs to the thread of its user; only the document store's compressor
// thread and, inside `close`, the sync threads run beside it.
//
// Errors: a file that cannot be created is `OpenWriteError` (files created
// before it stay unterminated); the compressor thread that cannot start,
// and every write, flush or terminate error in `close`, are
// `TessaryError::IoError` (the later steps are skipped; a failed sync is
// reported in place of the store's outcome, and before a later file's).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "tessary/common/writer.h"
#include "tessary/src/directory/sync_batch.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/fieldnorm/fieldnorm_writer.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/postings/inverted_index_serializer.h"
#include "tessary/src/store/store_writer.h"

namespace tessary::indexer {

class SegmentSerializer {
 public:
  [[nodiscard]] static TessaryResult<SegmentSerializer> for_segment(Segment segment);

  SegmentSerializer(SegmentSerializer&&) noexcept = default;

  [[nodiscard]] const Segment& segment() const noexcept { return segment_; }
  [[nodiscard]] store::StoreWriter& store_writer() noexcept { return store_writer_; }
  [[nodiscard]] BufferedWriter& fast_field_write() noexcept { return fast_field_write_; }
  [[nodiscard]] postings::InvertedIndexSerializer& postings_serializer() noexcept { return postings_serializer_; }
  // Takes the field norm serializer out; none on every later call.
  [[nodiscard]] std::optional<fieldnorm::FieldNormsSerializer> extract_fieldnorms_serializer() {
    return std::exchange(fieldnorms_serializer_, std::nullopt);
  }
  // The batch `close` syncs the segment's files with. A file the caller
  // finishes itself (the field norms taken out) inside a `DeferSyncs` of it
  // is synced there too, first, and its sync error is `close`'s.
  [[nodiscard]] SyncBatch& deferred_syncs() noexcept { return *syncs_; }
  // The document store's open block and offsets.
  [[nodiscard]] std::size_t mem_usage() const noexcept { return store_writer_.mem_usage(); }

  [[nodiscard]] TessaryResult<void> close() &&;
  // Gives the segment up after a failure (also after a failed `close`):
  // the document store is closed so that its compressor thread is joined,
  // not left running; the other files stay unfinished. Errors are ignored.
  void abandon() &&;

 private:
  SegmentSerializer(Segment segment, store::StoreWriter store_writer, BufferedWriter fast_field_write,
                    fieldnorm::FieldNormsSerializer fieldnorms_serializer,
                    postings::InvertedIndexSerializer postings_serializer)
      : segment_(std::move(segment)), store_writer_(std::move(store_writer)),
        fast_field_write_(std::move(fast_field_write)), fieldnorms_serializer_(std::move(fieldnorms_serializer)),
        postings_serializer_(std::move(postings_serializer)) {}

  Segment segment_;
  store::StoreWriter store_writer_;
  BufferedWriter fast_field_write_;
  std::optional<fieldnorm::FieldNormsSerializer> fieldnorms_serializer_;
  postings::InvertedIndexSerializer postings_serializer_;
  // Held by pointer: the batch keeps its address, which a `DeferSyncs`
  // holds, when the serializer moves.
  std::unique_ptr<SyncBatch> syncs_ = std::make_unique<SyncBatch>();
};

}  // namespace tessary::indexer
