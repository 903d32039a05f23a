#include "tessary/src/indexer/segment_serializer.h"

#include <utility>

namespace tessary::indexer {
namespace {

store::Compressor store_compressor(Compressor compressor) {
  return compressor == Compressor::Lz4 ? store::Compressor::Lz4 : store::Compressor::None;
}

template <class T>
TessaryResult<T> io(IoResult<T> result) {
  if (!result) return quorvex::make_error(TessaryError(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

TessaryResult<SegmentSerializer> SegmentSerializer::for_segment(Segment segment) {
  const IndexSettings settings = segment.index().settings();
  // The six files below are registered in one durable save rather than
  // one save each.
  static constexpr SegmentComponent CREATED[] = {SegmentComponent::Store, SegmentComponent::FastFields,
                                                 SegmentComponent::FieldNorms, SegmentComponent::Terms,
                                                 SegmentComponent::Postings, SegmentComponent::Positions};
  TRY(io(segment.register_components(CREATED)));
  auto store_write = segment.open_write(SegmentComponent::Store);
  if (!store_write) return quorvex::make_error(TessaryError(std::move(store_write).error()));
  ASSIGN_OR_RETURN(store::StoreWriter store_writer,
                   store::StoreWriter::create(std::move(*store_write), store_compressor(settings.docstore_compression),
                                              settings.docstore_blocksize,
                                              settings.docstore_compress_dedicated_thread));
  auto fast_field_write = segment.open_write(SegmentComponent::FastFields);
  if (!fast_field_write) return quorvex::make_error(TessaryError(std::move(fast_field_write).error()));
  auto fieldnorms_write = segment.open_write(SegmentComponent::FieldNorms);
  if (!fieldnorms_write) return quorvex::make_error(TessaryError(std::move(fieldnorms_write).error()));
  auto fieldnorms_serializer = fieldnorm::FieldNormsSerializer::from_write(std::move(*fieldnorms_write));
  ASSIGN_OR_RETURN(postings::InvertedIndexSerializer postings_serializer,
                   postings::InvertedIndexSerializer::open(segment));
  return SegmentSerializer(std::move(segment), std::move(store_writer), std::move(*fast_field_write),
                           std::move(fieldnorms_serializer), std::move(postings_serializer));
}

TessaryResult<void> SegmentSerializer::close() && {
  // The files are finished one by one but synced together, the document
  // store's last: their syncs then share one journal commit rather than
  // waiting for one each. A store compressed on its own thread syncs its
  // file there.
  TessaryResult<void> stored;
  {
    DeferSyncs defer(*syncs_);
    if (auto fieldnorms = extract_fieldnorms_serializer()) {
      TRY(io(std::move(*fieldnorms).close()));
    }
    TRY(io(fast_field_write_.flush()));
    TRY(io(TerminatingWrite::terminate(std::move(fast_field_write_))));
    TRY(io(std::move(postings_serializer_).close()));
    stored = std::move(store_writer_).close();
  }
  if (segments_left_unsynced()) {
    // The next durable save of meta.json syncs them (sync_batch.h).
    segment_.index().directory().note_unsynced_files(syncs_->release_unsynced());
    return stored;
  }
  // A failed sync is reported before the store's outcome, as when each file
  // was synced as it was finished, before the store was closed.
  TRY(io(syncs_->wait()));
  return stored;
}

void SegmentSerializer::abandon() && {
  // A store already closed answers with an error, which changes nothing.
  (void)std::move(store_writer_).close();
}

}  // namespace tessary::indexer
