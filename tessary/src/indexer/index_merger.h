// Merges several segments of one index into one new segment.
//
// Inputs whose documents are all deleted are left out; the others become
// the merger's readers, whose positions are their segment ordinals. The
// merged segment holds the readers' alive documents, inputs one after
// another, each in increasing id order, renumbered without gaps. `write`
// rebuilds every component under the new ids: field norms copied id for
// id, postings and positions re-encoded term by term (terms whose
// documents are all deleted disappear; a term's postings that fit in their
// tail are read by `ShortPostingsReader`, others by the general cursor,
// with the same bytes written either way), stored documents stacked as
// compressed blocks where an input allows it and re-added one by one
// otherwise, fast fields through the columnar merge. The merged segment has
// no delete file.
//
// Stopping: a merge holds an optional stop flag, set when its writer goes
// away. It is checked between fields and every few thousand terms, postings
// or stored documents; once seen, `write` gives the segment up (joining the document
// store's compressor thread) and fails with SystemError "Segment updater
// killed".
//
// Ownership and threads: a merger belongs to the merge thread that runs it;
// its readers share the inputs' files with searchers, which only read them.
// The inputs are never modified.
//
// Errors (`TessaryError`): opening passes on reader errors, and refuses a
// merged document count of 2^31 or more (InvalidArgument "The segment
// resulting from this merge would have {} docs,which exceeds the limit
// {}."). `write` returns the first error of any step, after which the new
// segment's files are unfinished and belong to no segment: an input without
// the norms its schema records (SchemaError "Field norm not found for field
// {:?}. ..."), "Term freqs are inconsistent across segments"
// (DataCorruption), damaged postings or stored blocks, the columnar merge's
// and the output files' I/O errors.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "tessary/src/error/tessary_error.h"
#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/indexer/doc_id_mapping.h"
#include "tessary/src/indexer/segment_serializer.h"
#include "tessary/src/schema/schema.h"

namespace tessary::indexer {

// Set by the owner of a merge to make it stop early; null never stops.
using MergeStopFlag = std::shared_ptr<const std::atomic<bool>>;

// Merged segments stay below this many documents.
inline constexpr std::uint64_t MAX_MERGED_DOCS = 2'147'483'648ULL;

// Between stop checks, in terms, postings or stored documents.
inline constexpr std::uint32_t MERGE_STOP_CHECK_INTERVAL = 4'096;

class IndexMerger {
 public:
  [[nodiscard]] static TessaryResult<IndexMerger> open(Schema schema, const std::vector<Segment>& segments,
                                                       MergeStopFlag stop = nullptr);

  IndexMerger(IndexMerger&&) noexcept = default;

  // Writes and closes the new segment; returns its document count.
  [[nodiscard]] TessaryResult<std::uint32_t> write(SegmentSerializer serializer) &&;

  [[nodiscard]] const std::vector<SegmentReader>& readers() const noexcept { return readers_; }
  [[nodiscard]] std::uint32_t max_doc() const noexcept { return max_doc_; }

 private:
  IndexMerger(Schema schema, std::vector<SegmentReader> readers, std::uint32_t max_doc, MergeStopFlag stop)
      : readers_(std::move(readers)), schema_(std::move(schema)), max_doc_(max_doc), stop_(std::move(stop)) {}

  [[nodiscard]] TessaryResult<void> write_components(SegmentSerializer& serializer);
  [[nodiscard]] TessaryResult<void> write_fieldnorms(fieldnorm::FieldNormsSerializer serializer,
                                                     const SegmentDocIdMapping& doc_id_mapping) const;
  [[nodiscard]] TessaryResult<void> write_postings(postings::InvertedIndexSerializer& serializer,
                                                   const fieldnorm::FieldNormReaders& fieldnorm_readers,
                                                   const SegmentDocIdMapping& doc_id_mapping) const;
  [[nodiscard]] TessaryResult<void> write_postings_for_field(Field field, postings::InvertedIndexSerializer& serializer,
                                                             std::optional<fieldnorm::FieldNormReader> fieldnorm_reader,
                                                             const SegmentDocIdMapping& doc_id_mapping) const;
  [[nodiscard]] TessaryResult<void> write_storable_fields(store::StoreWriter& store_writer) const;
  [[nodiscard]] TessaryResult<void> write_fast_fields(Write& output, SegmentDocIdMapping doc_id_mapping) const;
  [[nodiscard]] TessaryResult<void> check_stop() const;

  std::vector<SegmentReader> readers_;
  Schema schema_;
  std::uint32_t max_doc_;
  MergeStopFlag stop_;
};

// The merged field's token count: exact for inputs without deletes; for the
// others the sum of the alive documents' norm lengths, or, without norms,
// the input's count scaled by its alive share.
[[nodiscard]] TessaryResult<std::uint64_t> estimate_total_num_tokens(const std::vector<SegmentReader>& readers,
                                                                     Field field);

}  // namespace tessary::indexer
