// Turns a stream of documents into one new segment.
//
// An indexing worker creates a `SegmentWriter` for a fresh segment with its
// share of the memory budget, adds documents one by one in opstamp order
// (document ids are 0, 1, 2, ... in order of addition), asks
// `reaches_mem_usage` after each batch, and ends with `finalize`, which writes the field norms,
// the postings and term dictionaries, the fast fields and the document
// store, and returns the opstamp of every document by document id.
//
// Per field type, `add_document` indexes: text through the field's
// analyzer (several values of one field in a document continue each
// other's positions, one position apart), facets as one term per path
// prefix, typed values (u64, i64, f64, bool, date, bytes, IP address) as one
// term at position 0 whose bytes sort as the values do, and JSON objects
// through the JSON indexing. A field is indexed only when its options say
// so (facets always); field norms are recorded for fields that keep them.
//
// Belongs to one worker thread; nothing is shared or locked. The document
// store may compress on a thread of its own, joined by `finalize`.
//
// Errors (`TessaryError`): a budget below 24,579 bytes is InvalidArgument
// ("per thread memory budget (={}) is too small. Raise the memory budget or
// lower the number of threads.") before any file exists; a tokenizer name
// the index does not hold is SchemaError ("Error getting tokenizer for
// field: {}"), and a fast-field tokenizer name it does not hold
// InvalidArgument ("Tokenizer {} not found"). A value of the wrong type in a
// facet, typed or IP field is SchemaError ("Expected a {} for field {}", the
// value type and the field name in quoted debug form), after which the
// document is half-added and the writer must be dropped. A memory arena
// that would need a 4,097th page is InternalError ("assertion failed:
// page_id < 4096"), so the worker fails rather than the process. File and
// store errors are returned as they come. After any error from
// `add_document` or `finalize` the writer is not used again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <absl/functional/function_ref.h>

#include "tessary/common/json_path_writer.h"
#include "tessary/src/core/json_utils.h"
#include "tessary/src/document/compact_doc.h"
#include "tessary/src/error/tessary_error.h"
#include "tessary/src/fastfield/fast_fields_writer.h"
#include "tessary/src/fieldnorm/fieldnorm_writer.h"
#include "tessary/src/index/segment.h"
#include "tessary/src/indexer/segment_serializer.h"
#include "tessary/src/postings/postings_writer.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/schema/term.h"
#include "tessary/src/tokenizer/facet_tokenizer.h"
#include "tessary/src/tokenizer/text_analyzer.h"

namespace tessary::indexer {

struct AddOperation {
  Opstamp opstamp = 0;
  document::CompactDoc document;
};

// The term table's slot count for a budget: the largest 2^k, 10 <= k <= 19,
// whose 8-byte slots take less than a third of the budget.
[[nodiscard]] TessaryResult<std::size_t> compute_initial_table_size(std::size_t per_thread_memory_budget);

class SegmentWriter {
 public:
  [[nodiscard]] static TessaryResult<SegmentWriter> for_segment(std::size_t memory_budget_in_bytes, Segment segment);

  SegmentWriter(SegmentWriter&&) noexcept = default;

  // Reads the document only: the caller keeps it (a worker hands it back
  // for reuse).
  [[nodiscard]] TessaryResult<void> add_document(const AddOperation& add_operation);
  // Bytes held: table slots, whole arena pages, norm buffers, the fast-field
  // writer and the store's open block. Text tokens that `add_document` left
  // queued (see `reaches_mem_usage`) are not counted yet.
  [[nodiscard]] std::size_t mem_usage() const noexcept;
  // Whether `mem_usage` with every queued token recorded is at least
  // `limit`: the answer that recording each document's tokens at once
  // would give. The queued tokens are recorded when they could make the
  // difference (or the limit is reached), else they stay queued. Errors:
  // InternalError when the arena refuses a page.
  [[nodiscard]] TessaryResult<bool> reaches_mem_usage(std::size_t limit);
  // Records every text token still queued.
  [[nodiscard]] TessaryResult<void> flush_pending_tokens();
  [[nodiscard]] std::uint32_t max_doc() const noexcept { return max_doc_; }
  // The opstamp of every document added so far, by document id.
  [[nodiscard]] std::span<const Opstamp> doc_opstamps() const noexcept { return doc_opstamps_; }
  // Calls `each(i, docs)` for every term of `terms`, in order, with the
  // documents added so far that hold terms[i], in increasing order, as the
  // written segment's postings will list them. The look-ups of the batch
  // overlap their cache misses. False, with no call, when a term belongs to
  // a JSON field (its in-memory terms carry path ids that only
  // serialization resolves).
  // Records the queued tokens first (an arena that refuses a page is a
  // broken invariant here: `reaches_mem_usage` reports it first).
  [[nodiscard]] bool for_each_term_docs(std::span<const Term* const> terms,
                                        absl::FunctionRef<void(std::size_t, std::span<const DocId>)> each);
  // Writes the segment's files; consumes the writer.
  [[nodiscard]] TessaryResult<std::vector<Opstamp>> finalize() &&;

 private:
  SegmentWriter(Schema schema, std::size_t table_size, SegmentSerializer serializer,
                postings::PerFieldPostingsWriter writers, std::vector<tokenizer::TextAnalyzer> analyzers,
                fastfield::FastFieldsWriter fast_field_writers);

  [[nodiscard]] TessaryResult<void> index_document(const document::CompactDoc& document);
  [[nodiscard]] TessaryResult<void> index_field(Field field, std::span<const document::CompactDocValue> values);

  std::uint32_t max_doc_ = 0;
  // Behind a pointer: the term map and arenas are large and must not move.
  std::unique_ptr<postings::IndexingContext> ctx_;
  postings::PerFieldPostingsWriter per_field_postings_writers_;
  SegmentSerializer segment_serializer_;
  fastfield::FastFieldsWriter fast_field_writers_;
  fieldnorm::FieldNormsWriter fieldnorms_writer_;
  JsonPathWriter json_path_writer_;
  core::IndexingPositionsPerPath json_positions_per_path_;
  std::vector<Opstamp> doc_opstamps_;
  std::vector<tokenizer::TextAnalyzer> per_field_text_analyzers_;
  tokenizer::FacetTokenizer facet_tokenizer_;
  postings::IndexingTerm term_buffer_;
  // The scratch buffers of `for_each_term_docs`.
  struct TermLookup {
    std::vector<std::uint8_t> keys;
    std::vector<std::uint32_t> key_ends;
    std::vector<std::uint32_t> hashes;
    std::vector<DocId> docs;
    postings::BufferLender lender;
  };
  TermLookup lookup_;
  // The document's (field, value) pairs and the values of the field being
  // indexed, kept to save allocations per document.
  std::vector<std::pair<Field, document::CompactDocValue>> field_value_pairs_scratch_;
  std::vector<document::CompactDocValue> field_values_scratch_;
  Schema schema_;
};

}  // namespace tessary::indexer
