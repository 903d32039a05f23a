// The walks of a term scorer over a whole segment, as the term weight runs
// them: count the alive documents, report (doc, score), report blocks of up
// to 64 ids, or run the block-max loop.
//
// Damaged postings must not pass for a short list: a cursor that ended on
// its corruption flag, or a document at or beyond the segment's max_doc,
// ends the walk with an InvalidData I/O error. What was reported before it
// stays reported. Ids are checked before they reach a callback, so callers
// may index per-document arrays with them.
#pragma once

#include <cstdint>

#include "tessary/src/error/tessary_error.h"
#include "tessary/src/fastfield/alive_bitset.h"
#include "tessary/src/query/term_scorer.h"
#include "tessary/src/query/weight.h"

namespace tessary::query {

// The error of a walk that met the cursor's corruption flag.
[[nodiscard]] TessaryError damaged_postings();

[[nodiscard]] TessaryResult<std::uint32_t> count_alive(TermScorer& scorer, const fastfield::AliveBitSet& alive_bitset,
                                                       std::uint32_t max_doc);
[[nodiscard]] TessaryResult<void> for_each_scored(TermScorer& scorer, std::uint32_t max_doc,
                                                  ScoredDocCallback callback);
[[nodiscard]] TessaryResult<void> for_each_no_score(TermScorer& scorer, std::uint32_t max_doc,
                                                    DocBlockCallback callback);
[[nodiscard]] TessaryResult<void> for_each_pruning(TermScorer& scorer, Score threshold, std::uint32_t max_doc,
                                                   PruningCallback callback);

}  // namespace tessary::query
