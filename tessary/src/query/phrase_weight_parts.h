// The steps a phrase weight and a phrase-prefix weight share when they build
// their scorer for one segment: the boosted BM25 weight, the field norms the
// phrase is scored with, and each term's postings with positions.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/postings/segment_postings.h"
#include "tessary/src/scoring/bm25.h"
#include "tessary/src/query/weight.h"
#include "tessary/src/schema/term.h"

namespace tessary::query {

using PhraseTerms = std::vector<std::pair<std::size_t, Term>>;
using PhrasePostings = std::vector<std::pair<std::size_t, postings::SegmentPostings>>;

// A plain copy at a boost of exactly 1, so an unboosted search scores with
// the very weight the query computed; any other boost (NaN included) scales it.
[[nodiscard]] std::optional<scoring::Bm25Weight> boosted_similarity(const std::optional<scoring::Bm25Weight>& weight,
                                                                    Score boost);

// The field's own norms when the phrase is scored and the segment has them;
// otherwise every document reads the constant id 1.
[[nodiscard]] TessaryResult<fieldnorm::FieldNormReader> phrase_fieldnorm_reader(const SegmentReader& reader,
                                                                                const PhraseTerms& phrase_terms,
                                                                                bool scoring);

// For each term, the index of its first occurrence in `phrase_terms` (its
// own index unless an earlier term is the same).
[[nodiscard]] std::vector<std::size_t> first_occurrences(const PhraseTerms& phrase_terms);

// Each term's postings with positions, beside its offset, in the terms'
// order; a repeated term gets a copy of its first occurrence's postings.
// Nothing when one of the terms is absent from the segment: the phrase
// cannot match there.
[[nodiscard]] TessaryResult<std::optional<PhrasePostings>> read_phrase_postings(const SegmentReader& reader,
                                                                               const PhraseTerms& phrase_terms);

}  // namespace tessary::query
