// The weight of a phrase prefix query with at least one phrase term: per
// segment, the phrase terms' postings (with positions) and the postings of
// the first `max_expansions` keys of the field's dictionary that start with
// the prefix, in a `PhrasePrefixScorer`; nothing when a phrase term is
// absent from the segment. Segments expand the prefix on their own, so they
// may expand it to different keys.
//
// With a BM25 weight (over the phrase terms only) the scorer's phrase part
// scores with the field's norms (a constant id 1 without them). Errors of
// opening the field, its norms, the dictionary stream (I/O errors) or the
// postings come back unchanged. `explain` of a document without a match:
// "Document #(<doc>) does not match".
//
// Immutable; shared by the work on every segment, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/scoring/bm25.h"
#include "tessary/src/query/phrase_prefix_scorer.h"
#include "tessary/src/query/weight.h"
#include "tessary/src/schema/term.h"

namespace tessary::query {

class PhrasePrefixWeight final : public Weight {
 public:
  PhrasePrefixWeight(std::vector<std::pair<std::size_t, Term>> phrase_terms, std::pair<std::size_t, Term> prefix,
                     std::optional<scoring::Bm25Weight> similarity_weight, std::uint32_t max_expansions)
      : phrase_terms_(std::move(phrase_terms)),
        prefix_(std::move(prefix)),
        similarity_weight_opt_(std::move(similarity_weight)),
        max_expansions_(max_expansions) {}

  [[nodiscard]] TessaryResult<std::optional<PhrasePrefixScorer>> phrase_scorer(const SegmentReader& reader,
                                                                               Score boost) const;
  // The norms scoring reads: the field's when scoring and the segment has
  // them, else a constant id 1.
  [[nodiscard]] TessaryResult<fieldnorm::FieldNormReader> fieldnorm_reader(const SegmentReader& reader) const;

  // The phrase prefix scorer, or an `EmptyScorer`.
  [[nodiscard]] TessaryResult<std::unique_ptr<Scorer>> scorer(const SegmentReader& reader,
                                                              Score boost) const override;
  // "Phrase Prefix Scorer" with the score, and the BM25 explanation of the
  // scorer's phrase count as its detail when scoring.
  [[nodiscard]] TessaryResult<scoring::Explanation> explain(const SegmentReader& reader, DocId doc) const override;

  [[nodiscard]] std::uint32_t max_expansions() const noexcept { return max_expansions_; }

 private:
  std::vector<std::pair<std::size_t, Term>> phrase_terms_;
  std::pair<std::size_t, Term> prefix_;
  std::optional<scoring::Bm25Weight> similarity_weight_opt_;
  std::uint32_t max_expansions_;
};

}  // namespace tessary::query
