// Top-k pruning over a disjunction of exactly two term scorers.
//
// Reports what `block_wand` reports for two terms, the same documents in
// the same order with the same score bits: every document, in ascending
// order, whose exact score beats the threshold in force when the walk
// reaches it. Two term scores add up to the same f32 in either order, so
// the walk is free to move its terms in any sound way; the general walk's
// ordered list, pivot search and sorts are not needed. Where neither term
// alone can beat the threshold (as for two common words once the
// collector is full), only documents holding both count, and they are
// found by intersecting the two decoded blocks (through a bit set of one
// where their documents lie close, which takes no unpredictable branch)
// instead of seeking one term to the other a document at a time. Skips on the same bounds as `block_wand` (the
// terms' whole-list and block bounds, a bound below 0 counting as 0).
//
// The scorers are borrowed and left wherever the walk ends. Cannot fail.
// One thread.
#pragma once

#include "tessary/src/query/term_scorer.h"
#include "tessary/src/query/weight.h"

namespace tessary::query {

void block_wand_pair(TermScorer& first, TermScorer& second, Score threshold, PruningCallback callback);

}  // namespace tessary::query
