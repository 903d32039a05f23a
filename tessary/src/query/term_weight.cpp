/*
 * Decides, segment by segment, how a term is answered, then runs each weight operation on the
 * scorer that comes out. build_scorer makes the choice and hands the finished parts to a callback,
 * so that specialized_scorer can build a term scorer inside its result and append_scorer at the
 * end of a vector. The other operations go through specialized_scorer, apart from a count without
 * deletions, and branch on the variant it returns. Walks over a term scorer are passed to the
 * functions of term_walks.h along with the segment's max_doc, which they need to reject ids out of
 * range.
 */
#include "tessary/src/query/term_weight.h"

#include <fmt/format.h>

#include "src/common/result.h"
#include "tessary/src/index/segment_reader/segment_reader.h"
#include "tessary/src/query/docset_loops.h"
#include "tessary/src/query/term_walks.h"

namespace tessary::query {

// The steps run from cheap to costly: the dictionary entry settles Empty and All before any
// postings or norms are read. `build` is called at most once, after the last step that can fail,
// so on an error, Empty or All the caller's storage is untouched. Keep any new fallible step above
// that call.
template <class Build>
TessaryResult<ScorerKind> TermWeight::build_scorer(const SegmentReader& reader, Score boost, Build&& build) const {
  const Field field = term_.field();
  ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted_index, reader.inverted_index(field));
  std::optional<termdict::TermInfo> term_info;
  // Two levels of absence: a null pointer means the reader is not one of the remembered segments
  // and the dictionary must be asked, while a pointer to an empty optional means the term is known
  // to be missing, which ends in Empty without a lookup.
  if (const std::optional<termdict::TermInfo>* known = segment_term_infos_.find(reader)) {
    term_info = *known;
  } else {
    ASSIGN_OR_RETURN(term_info, inverted_index->get_term_info(term_));
  }
  if (!term_info) return ScorerKind::Empty;
  // With max_doc 1000, a doc_freq of 1000 gives All, while 999 still needs the postings to tell
  // which document is left out. With scoring on, the postings are read even at 1000, because the
  // scores come from them.
  if (!scoring_enabled_ && term_info->doc_freq == reader.max_doc()) return ScorerKind::All;
  // Kept in its result until the scorer is built: the postings' decoded
  // block is a kilobyte, moved once more only into the scorer.
  IoResult<postings::SegmentPostings> postings =
      inverted_index->read_postings_from_terminfo(*term_info, index_record_option_);
  if (!postings) return tl::unexpected(std::move(postings).error());
  std::optional<fieldnorm::FieldNormReader> fieldnorm_reader;
  if (scoring_enabled_) {
    ASSIGN_OR_RETURN(fieldnorm_reader, reader.fieldnorms_checked(field));
  }
  // Still empty when scoring is off or the field gave no norms; the constant reader spares the
  // scorer a separate case.
  if (!fieldnorm_reader) fieldnorm_reader = fieldnorm::FieldNormReader::constant(reader.max_doc(), 1);
  // NaN is not exactly 1.0, so it is applied like any other boost.
  scoring::Bm25Weight similarity_weight = boost == 1.0f ? similarity_weight_ : similarity_weight_.boost_by(boost);
  // The block pairs were chosen under the segment's own average length
  // (the writer's f32 conversions); without real norms none were stored.
  BlockMaxBound block_bound;
  // Takes the weight after boosting, so that the bounds are on the scale of the scores they are
  // compared with, and has to be built before that weight is moved out below. A segment of 5000
  // tokens in 1000 documents has an average of 5.0. With constant norms the bound stays
  // default-constructed.
  if (!fieldnorm_reader->is_constant()) {
    const float segment_average = static_cast<float>(inverted_index->total_num_tokens()) /
                                  static_cast<float>(fieldnorm_reader->num_docs());
    block_bound = BlockMaxBound(similarity_weight, segment_average);
  }
  // Both callers forward these four straight to TermScorer's constructor, so their order here has
  // to match it.
  build(std::move(*postings), std::move(*fieldnorm_reader), std::move(similarity_weight), std::move(block_bound));
  return ScorerKind::Term;
}

// The result starts out as an EmptyScorer, so Empty needs no branch below: Term has already
// replaced it inside the callback, All replaces it afterwards, and an error replaces the whole
// result.
TessaryResult<TermOrEmptyOrAllScorer> TermWeight::specialized_scorer(const SegmentReader& reader,
                                                                     Score boost) const {
  // One named result returned on every path, so that the scorer built in
  // it is not moved out again.
  TessaryResult<TermOrEmptyOrAllScorer> result(tl::in_place, std::in_place_type<EmptyScorer>);
  TessaryResult<ScorerKind> kind = build_scorer(reader, boost, [&](auto&&... parts) {
    result->template emplace<TermScorer>(std::forward<decltype(parts)>(parts)...);
  });
  if (!kind) {
    result = tl::unexpected(std::move(kind).error());
  } else if (*kind == ScorerKind::All) {
    result->template emplace<AllScorer>(reader.max_doc());
  }
  return result;
}

// Growing `terms` may move the scorers already in it, so pointers or references into the vector do
// not survive this call unless capacity was reserved.
TessaryResult<ScorerKind> TermWeight::append_scorer(const SegmentReader& reader, Score boost,
                                                    std::vector<TermScorer>& terms) const {
  return build_scorer(reader, boost,
                      [&](auto&&... parts) { terms.emplace_back(std::forward<decltype(parts)>(parts)...); });
}

// Moves whichever alternative is held into a heap object of its own concrete type.
TessaryResult<std::unique_ptr<Scorer>> TermWeight::scorer(const SegmentReader& reader, Score boost) const {
  ASSIGN_OR_RETURN(TermOrEmptyOrAllScorer specialized, specialized_scorer(reader, boost));
  return std::visit(
      [](auto& s) -> std::unique_ptr<Scorer> { return std::make_unique<std::decay_t<decltype(s)>>(std::move(s)); },
      specialized);
}

TessaryResult<scoring::Explanation> TermWeight::explain(const SegmentReader& reader, DocId doc) const {
  ASSIGN_OR_RETURN(TermOrEmptyOrAllScorer specialized, specialized_scorer(reader, 1.0f));
  if (auto* term_scorer = std::get_if<TermScorer>(&specialized)) {
    // The cursor only moves forward, so its position is compared before seeking. With postings 7
    // and 12, asking for 3 stops at the first test, and asking for 9 seeks to 12, which is no
    // match either.
    if (term_scorer->doc() > doc || term_scorer->seek(doc) != doc) {
      // A cursor that stopped on damage cannot tell whether doc matches.
      if (term_scorer->corrupted()) return quorvex::make_error(damaged_postings());
      return quorvex::make_error(scoring::does_not_match(doc));
    }
    // Takes no document id: it explains the one the cursor stands on, which the seek above has
    // made `doc`.
    scoring::Explanation explanation = term_scorer->explain();
    explanation.add_context("Term=" + term_.debug_string());
    return explanation;
  }
  // No postings vouch for the id here, so it is checked against max_doc; an id equal to max_doc
  // falls through to the mismatch error. A deleted document is still explained.
  if (std::holds_alternative<AllScorer>(specialized) && doc < reader.max_doc())
    return scoring::Explanation("AllQuery", 1.0f);
  return quorvex::make_error(scoring::does_not_match(doc));
}

TessaryResult<std::uint32_t> TermWeight::count(const SegmentReader& reader) const {
  const auto& alive_bitset = reader.alive_bitset();
  // doc_freq still includes deleted documents, so it is the answer only when there is no alive
  // set. If 3 of 10 matching documents are deleted, the entry says 10 and the walk below gives 7.
  if (!alive_bitset) {
    ASSIGN_OR_RETURN(std::shared_ptr<const InvertedIndexReader> inverted_index, reader.inverted_index(term_.field()));
    ASSIGN_OR_RETURN(std::optional<termdict::TermInfo> term_info, inverted_index->get_term_info(term_));
    return term_info ? term_info->doc_freq : 0u;
  }
  ASSIGN_OR_RETURN(TermOrEmptyOrAllScorer specialized, specialized_scorer(reader, 1.0f));
  if (auto* term_scorer = std::get_if<TermScorer>(&specialized)) {
    return count_alive(*term_scorer, *alive_bitset, reader.max_doc());
  }
  if (auto* all = std::get_if<AllScorer>(&specialized)) return all->count(*alive_bitset);
  return 0u;
}

// The term walk consults no alive set, so a callback that must not see deleted documents has to
// filter them itself.
TessaryResult<void> TermWeight::for_each(const SegmentReader& reader, ScoredDocCallback callback) const {
  ASSIGN_OR_RETURN(TermOrEmptyOrAllScorer specialized, specialized_scorer(reader, 1.0f));
  if (auto* term_scorer = std::get_if<TermScorer>(&specialized)) {
    return for_each_scored(*term_scorer, reader.max_doc(), callback);
  }
  if (auto* all = std::get_if<AllScorer>(&specialized)) for_each_scorer(*all, callback);
  return {};
}

TessaryResult<void> TermWeight::for_each_no_score(const SegmentReader& reader, DocBlockCallback callback) const {
  ASSIGN_OR_RETURN(TermOrEmptyOrAllScorer specialized, specialized_scorer(reader, 1.0f));
  if (auto* term_scorer = std::get_if<TermScorer>(&specialized)) {
    // The qualification is required: inside the class the unqualified name finds the member
    // function, which hides the free one. The same goes for for_each_pruning below.
    return query::for_each_no_score(*term_scorer, reader.max_doc(), callback);
  }
  if (auto* all = std::get_if<AllScorer>(&specialized)) {
    docset::CollectBlock buffer{};
    for_each_docset_buffered(*all, buffer, callback);
  }
  return {};
}

TessaryResult<void> TermWeight::for_each_pruning(Score threshold, const SegmentReader& reader,
                                                 PruningCallback callback) const {
  ASSIGN_OR_RETURN(TermOrEmptyOrAllScorer specialized, specialized_scorer(reader, 1.0f));
  if (auto* term_scorer = std::get_if<TermScorer>(&specialized)) {
    return query::for_each_pruning(*term_scorer, threshold, reader.max_doc(), callback);
  }
  // build_scorer yields All only with scoring off, so holding an AllScorer is proof enough of the
  // wrong call. An absent term has nothing to prune and succeeds without a callback.
  if (std::holds_alternative<AllScorer>(specialized)) {
    return quorvex::make_error(
        TessaryError::invalid_argument("for each pruning should only be called if scoring is enabled"));
  }
  return {};
}

}  // namespace tessary::query
