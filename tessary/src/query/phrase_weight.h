// The weight of a phrase query: per segment, the phrase scorer over the
// postings (with positions) of every phrase term, or nothing when the
// segment lacks one of the terms.
//
// With a BM25 weight (scoring on), matches are scored by BM25 over the
// phrase terms with the phrase count as tf, times the boost, using the
// field's norms (a constant id 1 when the segment has none). Without, every
// match scores 1.0.
//
// Errors of opening the field, its norms (a norms section of another length
// than the segment is DataCorruption) or the postings come back unchanged.
// `explain` of a document the phrase is not in: "Document #(<doc>) does not
// match". A walk whose carried slop needs too much work (phrase_scorer.h)
// is given up: `walk_outcome` then answers InvalidArgument "Phrase query
// too costly: ..." naming the slop and the number of terms.
//
// Immutable but for the mark of a given-up walk; shared by the work on every
// segment, from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/scoring/bm25.h"
#include "tessary/src/query/phrase_scorer.h"
#include "tessary/src/query/phrase_weight_parts.h"
#include "tessary/src/query/weight.h"
#include "tessary/src/schema/term.h"

namespace tessary::query {

class PhraseWeight final : public Weight {
 public:
  // `phrase_terms`: (offset, term), ascending by offset, all of one field.
  PhraseWeight(std::vector<std::pair<std::size_t, Term>> phrase_terms, std::optional<scoring::Bm25Weight> similarity_weight,
               std::uint32_t slop)
      : phrase_terms_(std::move(phrase_terms)), similarity_weight_opt_(std::move(similarity_weight)), slop_(slop),
        first_occurrences_(first_occurrences(phrase_terms_)) {}

  // The scorer of the segment; none when a term is absent from it.
  [[nodiscard]] TessaryResult<std::optional<PhraseScorer>> phrase_scorer(const SegmentReader& reader,
                                                                         Score boost) const;
  // The phrase scorer, or an `EmptyScorer`.
  [[nodiscard]] TessaryResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                              Score boost) const override;
  // "Phrase Scorer" with the score, and the BM25 explanation of the phrase
  // count as its detail when scoring.
  [[nodiscard]] TessaryResult<scoring::Explanation> explain(const SegmentReader& reader, DocId doc) const override;
  // The phrase scorer's own walk (phrase_scorer.h): the same calls as the
  // default walk, without reading positions that cannot make a top score.
  [[nodiscard]] TessaryResult<void> for_each_pruning(Score threshold, const SegmentReader& reader,
                                                     PruningCallback callback) const override;
  [[nodiscard]] TessaryResult<void> walk_outcome() const override;

  [[nodiscard]] const std::vector<std::pair<std::size_t, Term>>& phrase_terms() const noexcept { return phrase_terms_; }
  [[nodiscard]] const std::optional<scoring::Bm25Weight>& similarity_weight() const noexcept {
    return similarity_weight_opt_;
  }
  [[nodiscard]] std::uint32_t slop() const noexcept { return slop_; }

 private:
  [[nodiscard]] TessaryResult<fieldnorm::FieldNormReader> fieldnorm_reader(const SegmentReader& reader) const;

  std::vector<std::pair<std::size_t, Term>> phrase_terms_;
  std::optional<scoring::Bm25Weight> similarity_weight_opt_;
  std::uint32_t slop_;
  std::vector<std::size_t> first_occurrences_;
  // Set by a scorer that gave up its walk; shared so that the weight stays
  // movable.
  std::shared_ptr<std::atomic<bool>> gave_up_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tessary::query
