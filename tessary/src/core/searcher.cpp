/*
 * Builds the state that searcher handles share, and answers document lookups and index-wide
 * statistics from it. Creation opens one store reader per segment reader in the same order, so one
 * segment ordinal indexes both lists. Each statistic is a sum over the segments in ordinal order,
 * and a reader error ends it without a partial total.
 */
#include "tessary/src/core/searcher.h"

#include <fmt/format.h>

#include "src/common/invariant.h"

namespace tessary {

TessaryResult<std::shared_ptr<const SearcherInner>> SearcherInner::create(
    Schema schema, Index index, std::vector<SegmentReader> segment_readers, TrackedGeneration generation,
    std::size_t doc_store_cache_num_blocks) {
  // Both maps come from the same readers: a difference is a bug here.
  quorvex::check_invariant(generation->segments() == SearcherGeneration::segments_of(segment_readers),
                           "The searcher generation does not match its segment readers");
  std::vector<store::StoreReader> store_readers;
  store_readers.reserve(segment_readers.size());
  for (const SegmentReader& reader : segment_readers) {
    auto store_reader = reader.get_store_reader(doc_store_cache_num_blocks);
    // One store that fails to open fails the whole creation, so the two lists can't differ in
    // length.
    if (!store_reader) return quorvex::make_error(TessaryError(std::move(store_reader).error()));
    store_readers.push_back(std::move(*store_reader));
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const SearcherInner>(new SearcherInner(std::move(schema), std::move(index),
                                                                std::move(segment_readers),
                                                                std::move(store_readers), std::move(generation)));
}

// The reference points into the shared inner state and stays valid only while some handle keeps
// that state alive. With 3 segments the ordinals 0 to 2 are accepted; with none, every ordinal is
// refused.
const SegmentReader& Searcher::segment_reader(std::uint32_t segment_ord) const {
  const std::span<const SegmentReader> readers = segment_readers();
  if (segment_ord >= readers.size()) {
    quorvex::fail_invariant(
        fmt::format("Segment ordinal {} is outside the searcher's {} segments", segment_ord, readers.size()));
  }
  return readers[segment_ord];
}

TessaryResult<document::CompactDoc> Searcher::doc(DocAddress address) const {
  // Indexing the store reader span below is unchecked; this bound covers it because both lists
  // have the same length.
  static_cast<void>(segment_reader(address.segment_ord));  // checks the ordinal
  return inner_->store_readers()[address.segment_ord].get(address.doc_id);
}

TessaryResult<std::uint64_t> Searcher::total_num_tokens(Field field) const {
  std::uint64_t total = 0;
  for (const SegmentReader& reader : segment_readers()) {
    ASSIGN_OR_RETURN(const std::shared_ptr<const InvertedIndexReader> inverted_index, reader.inverted_index(field));
    total += inverted_index->total_num_tokens();
  }
  return total;
}

TessaryResult<std::uint64_t> Searcher::total_num_docs() const {
  std::uint64_t total = 0;
  // Segments with a max_doc of 100 and 50 give 150 however many of their documents are deleted,
  // which keeps this total consistent with doc_freq().
  for (const SegmentReader& reader : segment_readers()) total += reader.max_doc();
  return total;
}

TessaryResult<std::uint64_t> Searcher::doc_freq(const Term& term) const {
  std::uint64_t total = 0;
  for (const SegmentReader& reader : segment_readers()) {
    ASSIGN_OR_RETURN(const std::shared_ptr<const InvertedIndexReader> inverted_index,
                     reader.inverted_index(term.field()));
    // A term absent from a segment should not end the loop: counts of 3, 0 and 5 add up to 8. Only
    // an error does, and it is converted to a TessaryError explicitly here.
    auto doc_freq = inverted_index->doc_freq(term);
    if (!doc_freq) return quorvex::make_error(TessaryError(std::move(doc_freq).error()));
    total += *doc_freq;
  }
  return total;
}

}  // namespace tessary
