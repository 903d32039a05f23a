// Block-WAND over three terms while any two of them, and no one alone, can
// beat the threshold, within the terms' decoded blocks.
//
// There the walk scores exactly the documents holding at least two of the
// terms (every pair's whole-list and block bounds beat the threshold, so no
// block is skipped, and no single term's bound does, so a document of one
// term is passed over), and it sums a document's term scores in the order
// its list holds them: the term that reached the document last first. In
// this walk the terms reach a document in the order of their postings
// before it: the term whose previous posting is later arrives later, and
// terms that moved together off a scored document keep the order they had
// there. That order is all that a three-term sum depends on, and it is
// known without the walk's passes: the documents are found by marking each
// term's decoded documents in a byte per document and keeping those marked
// at least twice, which takes no unpredictable branch per document.
//
// `two_of_three_walk` takes over where a pass would start, or right after
// the walk has scored a document and answered the callback (the terms'
// order there is then known from the sum), and hands back the state the
// walk would have after the last document it scores: every term on its first
// posting past that document, in the walk's list order. The reports, their
// order and score bits are those of the walk's own passes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tessary/src/postings/block_segment_postings.h"
#include "tessary/src/query/term_scorer.h"
#include "tessary/src/query/weight.h"

namespace tessary::query {

// One term standing in its decoded block.
struct TwoOfThreeLane {
  TermScorer* scorer;
  const postings::BlockSegmentPostings* block;
  const std::uint32_t* freqs;  // the block's frequencies; null: every one 1
  std::size_t slot;            // the slot of the term's current document
  DocId block_last;            // the decoded block's last document
  Score max_score;             // the term's whole-list bound, at least 0
  Score block_bound;           // the decoded block's bound, at least 0
};

// Whether no single one of three terms' whole-list bounds and every two of
// them beat `threshold`, summed as the walk sums them: the condition
// `two_of_three_walk` needs of the terms' whole lists (it checks it again
// with their blocks' bounds).
bool any_two_can_beat(const std::array<Score, 3>& max_scores, Score threshold);
// `any_two_can_beat`, and no two or three of the blocks' bounds at or below
// `threshold` in any order the walk sums them: what `two_of_three_walk`
// needs of the lanes.
bool any_two_beat_in_blocks(const std::array<Score, 3>& max_scores, const std::array<Score, 3>& block_bounds,
                            Score threshold);

// `lanes` are the walk's list in order, the first `on_doc` of them on the
// just scored `doc` (in the order its score was summed) and the others past
// it; `threshold` is the callback's answer to that document, if it was
// reported. With `on_doc` 0, `lanes` are the list as a pass would find it
// and `doc` is not read. When the threshold leaves no single term but
// every two terms able to beat it, moves the terms off `doc` and walks on,
// scoring and reporting as the walk would, up to below the smallest of the
// blocks' last documents or until an answer of the callback ends that
// condition; then leaves each lane's slot on its first document past the
// last one scored (where it was, if none was) and `lanes` in the walk's
// list order, and returns true. Returns false, having changed nothing,
// when the condition does not hold.
// Preconditions: `on_doc` is at most 3; the lanes on `doc` have documents
// after it in their blocks; the others are on a document of their blocks.
bool two_of_three_walk(std::array<TwoOfThreeLane, 3>& lanes, std::size_t on_doc, DocId doc, Score& threshold,
                       PruningCallback callback);

}  // namespace tessary::query
