// Top-k pruning over a plain disjunction of two or more term scorers.
//
// Only documents whose exact score (the f32 sum of the term scores) beats
// the threshold strictly reach the callback, whose answer becomes the
// threshold. Each pass takes the terms in order of their current document
// and sums their whole-list bounds (the largest of each term's block
// bounds, `TermScorer::max_score_over_blocks`) up to the first entry
// that beats the threshold: its document is the pivot, the only one that
// can beat it next. When the bounds of the pivot's posting blocks cannot
// either, one scorer (the one with the largest bound, the last of equal
// ones) skips to just past the smallest block end; otherwise the earlier
// scorers are brought to the pivot and it is scored. Whole blocks are
// skipped on their bound without being decoded.
//
// The bounds must be true upper bounds of the scores (the blocks' stored
// maxima, and so their largest, are). A bound below 0 counts as 0, what a
// document without the term gets from it. Takes the scorers over
// and drops them at the end. Cannot fail. One thread. Two terms take
// `block_wand_pair`, which reports the same without the ordered list;
// three terms, within their decoded blocks and while any two and no single
// one can beat the threshold, take `two_of_three_walk`, which reports the
// same without passes.
#pragma once

#include <vector>

#include "tessary/src/query/term_scorer.h"
#include "tessary/src/query/weight.h"

namespace tessary::query {

void block_wand(std::vector<TermScorer> scorers, Score threshold, PruningCallback callback);

}  // namespace tessary::query
