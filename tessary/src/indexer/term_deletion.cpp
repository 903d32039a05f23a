/*
 * Streams the ids of one segment's documents that hold a term to a callback, with no term weight
 * built on that path. for_each_no_score opens the term's field and passes on to for_each_match,
 * which looks the term up and then does nothing, walks all ids or walks the postings. The
 * remaining operations each compile a throwaway weight, forward to it and keep nothing between
 * calls.
 */
#include "tessary/src/indexer/term_deletion.h"

#include "src/common/result.h"
#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/all_scorer.h"
#include "tessary/src/scoring/bm25.h"
#include "tessary/src/query/docset_loops.h"
#include "tessary/src/query/enable_scoring.h"
#include "tessary/src/query/term_query.h"
#include "tessary/src/query/term_scorer.h"
#include "tessary/src/query/term_walks.h"

namespace tessary::indexer {

namespace {

// A walk without scores never reads the weight; one shared weight spares
// building its length table per term. Never freed, so that no thread still
// applying deletions at exit outlives it.
const scoring::Bm25Weight& unused_weight() {
  // Initialised on the first call, once even if several threads arrive together, as the language
  // guarantees for a local static.
  static const scoring::Bm25Weight* const weight =
      new scoring::Bm25Weight(scoring::Bm25Weight::new_without_explain(1.0f, 1.0f));
  return *weight;
}

}  // namespace

bool TermDeletion::applies_to(const Schema& schema, const Term& term) {
  return schema.get_field_entry(term.field()).is_indexed();
}

TessaryResult<void> TermDeletion::for_each_match(const InvertedIndexReader& inverted_index, std::uint32_t max_doc,
                                                 query::DocBlockCallback callback) const {
  // A failed lookup returns its error here; an absent term is an empty optional instead, and ends
  // in success without a callback call.
  ASSIGN_OR_RETURN(const std::optional<termdict::TermInfo> term_info, inverted_index.get_term_info(term_));
  if (!term_info) return {};
  // With max_doc 5, a doc_freq of 5 takes this branch, while 4 must go to the postings to learn
  // which id is missing.
  if (term_info->doc_freq == max_doc) {
    // Every document holds the term: no postings to read.
    query::AllScorer all(max_doc);
    docset::CollectBlock buffer{};
    query::for_each_docset_buffered(all, buffer, callback);
    return {};
  }
  // Basic asks for document ids alone, since frequencies and positions play no part in a match.
  ASSIGN_OR_RETURN(postings::SegmentPostings postings,
                   inverted_index.read_postings_from_terminfo(*term_info, IndexRecordOption::Basic));
  // The constant norm and the shared weight only fill the scorer's parameters; neither affects
  // which documents match.
  query::TermScorer scorer(std::move(postings), fieldnorm::FieldNormReader::constant(max_doc, 1), unused_weight());
  return query::for_each_no_score(scorer, max_doc, callback);
}

TessaryResult<void> TermDeletion::for_each_no_score(const SegmentReader& reader,
                                                    query::DocBlockCallback callback) const {
  // This local pointer keeps the index alive during the call below, which takes a plain reference.
  // Index and max_doc must come from the same segment, because for_each_match compares doc_freq
  // with max_doc.
  ASSIGN_OR_RETURN(const std::shared_ptr<const InvertedIndexReader> inverted_index,
                   reader.inverted_index(term_.field()));
  return for_each_match(*inverted_index, reader.max_doc(), callback);
}

// Built anew on every call and owned by the caller; with scoring disabled, the schema is all the
// context it needs.
TessaryResult<std::unique_ptr<query::Weight>> TermDeletion::compile() const {
  return query::TermQuery(term_, IndexRecordOption::Basic)
      .weight(query::EnableScoring::disabled_from_schema(schema_));
}

TessaryResult<std::unique_ptr<query::Scorer>> TermDeletion::scorer(const SegmentReader& reader,
                                                                   query::Score boost) const {
  // The weight is destroyed when this method returns, so the scorer must not depend on it.
  ASSIGN_OR_RETURN(const std::unique_ptr<query::Weight> weight, compile());
  return weight->scorer(reader, boost);
}

TessaryResult<scoring::Explanation> TermDeletion::explain(const SegmentReader& reader, DocId doc) const {
  ASSIGN_OR_RETURN(const std::unique_ptr<query::Weight> weight, compile());
  return weight->explain(reader, doc);
}

TessaryResult<std::uint32_t> TermDeletion::count(const SegmentReader& reader) const {
  ASSIGN_OR_RETURN(const std::unique_ptr<query::Weight> weight, compile());
  return weight->count(reader);
}

TessaryResult<void> TermDeletion::for_each(const SegmentReader& reader, query::ScoredDocCallback callback) const {
  ASSIGN_OR_RETURN(const std::unique_ptr<query::Weight> weight, compile());
  return weight->for_each(reader, callback);
}

TessaryResult<void> TermDeletion::for_each_pruning(query::Score threshold, const SegmentReader& reader,
                                                   query::PruningCallback callback) const {
  ASSIGN_OR_RETURN(const std::unique_ptr<query::Weight> weight, compile());
  return weight->for_each_pruning(threshold, reader, callback);
}

}  // namespace tessary::indexer
