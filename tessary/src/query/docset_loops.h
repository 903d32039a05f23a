// The loops that walk a whole doc set for a weight: with scores
// (`for_each_scorer`), in blocks of 64 ids without scores
// (`for_each_docset_buffered`), and with a rising threshold
// (`for_each_pruning_scorer`). Templates, so that a weight holding a final
// scorer by value walks it without virtual calls.
#pragma once

#include <span>

#include "tessary/src/docset/doc_set.h"
#include "tessary/src/query/scorer.h"

namespace tessary::query {

// Calls back (doc, score) for every document from the current one on.
template <class S, class F>
void for_each_scorer(S& scorer, F&& callback) {
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) callback(doc, scorer.score());
}

// Calls back with the ids of each `fill_buffer` until one returns fewer
// than 64, so the last call may get an empty list (an empty set, or a
// multiple of 64 documents).
template <class D, class F>
void for_each_docset_buffered(D& docset, docset::CollectBlock& buffer, F&& callback) {
  for (;;) {
    const std::size_t n = docset.fill_buffer(buffer);
    callback(std::span<const DocId>(buffer.data(), n));
    if (n != buffer.size()) return;
  }
}

// Calls back (doc, score) for each document scoring strictly above the
// threshold (so never for NaN) and takes the callback's answer as the new
// threshold, whatever it is.
template <class S, class F>
void for_each_pruning_scorer(S& scorer, Score threshold, F&& callback) {
  for (DocId doc = scorer.doc(); doc != TERMINATED; doc = scorer.advance()) {
    const Score score = scorer.score();
    if (score > threshold) threshold = callback(doc, score);
  }
}

}  // namespace tessary::query
