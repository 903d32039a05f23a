// The target of `IndexWriter::delete_term`: a term of an indexed field,
// queued as it is.
//
// Text indexes replace a record's document by deleting its id term before
// every addition, so a writer queues one term deletion per document. A
// compiled term weight costs far more than the term (its BM25 part is never
// used by a deletion), so the deletion keeps only the term and the schema
// and answers `for_each_no_score` straight from the segment's postings,
// exactly as the compiled weight would: nothing for an absent term, every
// document when every document holds it, else the term's postings, with
// damaged postings reported as the compiled weight reports them. The other
// weight operations compile the weight when called.
//
// `for_each_match` does the same with an inverted index the caller already
// holds, so that applying many deletions to one segment opens the field
// once; a term absent from the segment costs one dictionary lookup.
//
// Immutable after construction; shared by every cursor, from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "tessary/src/error/tessary_error.h"
#include "tessary/src/index/segment_reader/inverted_index_reader.h"
#include "tessary/src/query/weight.h"
#include "tessary/src/schema/schema.h"
#include "tessary/src/schema/term.h"

namespace tessary::indexer {

class TermDeletion final : public query::Weight {
 public:
  // True when the term compiles, without scores, to a plain term weight:
  // its field is indexed. A field id outside the schema is a caller bug
  // (InvariantViolation), as when compiling the term query.
  [[nodiscard]] static bool applies_to(const Schema& schema, const Term& term);

  // `term` must satisfy `applies_to(schema, term)`.
  TermDeletion(Term term, Schema schema) : term_(std::move(term)), schema_(std::move(schema)) {}

  [[nodiscard]] const Term& term() const noexcept { return term_; }

  // The documents of a segment of `max_doc` documents holding the term, in
  // blocks of at most 64 ids, read from the term's field `inverted_index`.
  [[nodiscard]] TessaryResult<void> for_each_match(const InvertedIndexReader& inverted_index, std::uint32_t max_doc,
                                                   query::DocBlockCallback callback) const;

  [[nodiscard]] TessaryResult<void> for_each_no_score(const SegmentReader& reader,
                                                      query::DocBlockCallback callback) const override;
  [[nodiscard]] TessaryResult<std::unique_ptr<query::Scorer>> scorer(const SegmentReader& reader,
                                                                     query::Score boost) const override;
  [[nodiscard]] TessaryResult<scoring::Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  [[nodiscard]] TessaryResult<std::uint32_t> count(const SegmentReader& reader) const override;
  [[nodiscard]] TessaryResult<void> for_each(const SegmentReader& reader,
                                             query::ScoredDocCallback callback) const override;
  [[nodiscard]] TessaryResult<void> for_each_pruning(query::Score threshold, const SegmentReader& reader,
                                                     query::PruningCallback callback) const override;

 private:
  // The weight the term query compiles to with scoring off.
  [[nodiscard]] TessaryResult<std::unique_ptr<query::Weight>> compile() const;

  Term term_;
  Schema schema_;
};

}  // namespace tessary::indexer
