#include "tessary/src/query/block_wand.h"

#include <algorithm>

#include "tessary/src/query/block_wand_pair.h"

namespace tessary::query {
namespace {

// What a term can add to a document's score: a document without the term
// gets 0 from it, so a bound below 0 (a negatively boosted term's exact
// tail scores) would let the sums before the pivot pass over documents
// that hold only the other terms. NaN stays NaN.
Score contribution_bound(Score bound) { return bound < 0.0f ? 0.0f : bound; }

// `current` mirrors the scorer's document, updated at each move: the pivot
// search, the sorts and the block-end scans read it from the list itself
// instead of from each scorer's decoded block. `block_last` and
// `block_bound` mirror the scorer's skip position (its block's last
// document and bound) while `bound_known`: a scorer that has not moved
// since gives the same bound for every pivot up to `block_last`, so only
// the entries that moved are asked again. Any move forgets them, even one
// within the block: decoding a block can tighten its bound.
struct TermScorerWithMaxScore {
  TermScorer* scorer;
  Score max_score;
  DocId current;
  DocId block_last = 0;
  Score block_bound = 0.0f;
  bool bound_known = false;

  [[nodiscard]] DocId doc() const { return current; }
  DocId seek(DocId target) {
    bound_known = false;
    return current = scorer->seek(target);
  }
  DocId advance() {
    bound_known = false;
    return current = scorer->advance();
  }
  // The bound of the block that can hold `pivot_doc`, the skip position
  // moved there first.
  Score block_bound_at(DocId pivot_doc) {
    if (!bound_known || block_last < pivot_doc) {
      scorer->seek_block(pivot_doc);
      block_bound = contribution_bound(scorer->block_max_score());
      block_last = scorer->last_doc_in_block();
      bound_known = true;
    }
    return block_bound;
  }
};

// The entries in document order, as pointers into records that stay in
// place: re-ordering after each move shifts pointers instead of swapping
// whole records, which took more time than the rest of a pass.
using Entries = std::vector<TermScorerWithMaxScore*>;

// A stable insertion sort: the list holds a few entries, mostly in order,
// and is sorted after every scored document, where an allocating sort
// would cost more than the sorting.
void sort_by_doc(Entries& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    TermScorerWithMaxScore* const entry = entries[i];
    const DocId doc = entry->doc();
    std::size_t j = i;
    for (; j > 0 && entries[j - 1]->doc() > doc; --j) entries[j] = entries[j - 1];
    entries[j] = entry;
  }
}

// Moves the entry at i forward past every following entry on a smaller
// document; it never passes an equal one.
void restore_ordering(Entries& entries, std::size_t i) {
  TermScorerWithMaxScore* const entry = entries[i];
  const DocId doc = entry->doc();
  std::size_t j = i + 1;
  for (; j < entries.size() && entries[j]->doc() < doc; ++j) entries[j - 1] = entries[j];
  entries[j - 1] = entry;
}

void swap_remove(Entries& entries, std::size_t i) {
  entries[i] = entries.back();
  entries.pop_back();
}

struct Pivot {
  std::size_t before_pivot_len;
  std::size_t pivot_len;
  DocId pivot_doc;
};

// The first entry at which the running f32 sum of bounds beats the
// threshold, with every entry after it on the same document.
std::optional<Pivot> find_pivot_doc(const Entries& entries, Score threshold) {
  Score max_score = 0.0f;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    max_score += entries[i]->max_score;
    if (max_score > threshold) {
      const DocId pivot_doc = entries[i]->doc();
      if (pivot_doc == TERMINATED) return std::nullopt;
      std::size_t pivot_len = i + 1;
      while (pivot_len < entries.size() && entries[pivot_len]->doc() == pivot_doc) ++pivot_len;
      return Pivot{i, pivot_len, pivot_doc};
    }
  }
  return std::nullopt;
}

// The pivot's blocks cannot beat the threshold: the entry with the largest
// bound among the pivot's moves to the first document after the smallest
// of their block ends (or to the next entry's document, if smaller).
void block_max_was_too_low_advance_one_scorer(Entries& entries, const Pivot& pivot) {
  // The pivot's entries were all just asked for their block bound, so
  // their block ends are known.
  std::size_t scorer_to_seek = pivot.pivot_len - 1;
  Score global_max_score = entries[scorer_to_seek]->max_score;
  DocId doc_to_seek_after = entries[scorer_to_seek]->block_last;
  for (std::size_t i = pivot.pivot_len - 1; i-- > 0;) {
    doc_to_seek_after = std::min(doc_to_seek_after, entries[i]->block_last);
    if (entries[i]->max_score > global_max_score) {
      global_max_score = entries[i]->max_score;
      scorer_to_seek = i;
    }
  }
  if (doc_to_seek_after != TERMINATED) doc_to_seek_after += 1;
  for (std::size_t i = pivot.pivot_len; i < entries.size(); ++i) {
    doc_to_seek_after = std::min(doc_to_seek_after, entries[i]->doc());
  }
  // Sound skip data puts every block end at or after the pivot; damaged
  // data must not make the walk stand still.
  doc_to_seek_after = std::max(doc_to_seek_after, pivot.pivot_doc + 1);
  entries[scorer_to_seek]->seek(doc_to_seek_after);
  restore_ordering(entries, scorer_to_seek);
}

// Brings the entries before the pivot to its document; false when one
// lands past it (the list is repaired and the pass starts over).
bool align_scorers(Entries& entries, const Pivot& pivot) {
  for (std::size_t i = pivot.before_pivot_len; i-- > 0;) {
    const DocId new_doc = entries[i]->seek(pivot.pivot_doc);
    if (new_doc != pivot.pivot_doc) {
      if (new_doc == TERMINATED) swap_remove(entries, i);
      restore_ordering(entries, i);
      return false;
    }
  }
  return true;
}

// Removes the exhausted entries, each replaced by the last one, and sorts.
void remove_exhausted_and_sort(Entries& entries) {
  for (std::size_t i = 0; i < entries.size();) {
    if (entries[i]->doc() == TERMINATED) {
      swap_remove(entries, i);
    } else {
      ++i;
    }
  }
  sort_by_doc(entries);
}

void advance_all_scorers_on_pivot(Entries& entries, std::size_t pivot_len) {
  for (std::size_t i = 0; i < pivot_len; ++i) entries[i]->advance();
  remove_exhausted_and_sort(entries);
}

// The first entry alone is on the pivot `doc`, aligned: scores and reports
// it, advances, and goes on with the passes that would decide the same,
// each a document of that entry alone: its bound alone still beats the
// threshold, its document stays below the next entry's (so the list keeps
// its order) and within the block whose bound was asked, and that bound
// still beats the threshold. Such runs make up most passes where one
// frequent term outweighs the threshold by itself; here they skip the
// pivot search, the bound bookkeeping and the sort. The sums and
// comparisons are those of a pass. Returns after the advance that ends
// the run, leaving the removal and the sort of that pass to the caller.
void score_first_entry_alone(const Entries& entries, DocId doc, Score& threshold, PruningCallback callback) {
  TermScorerWithMaxScore& first = *entries[0];
  const DocId next = entries.size() > 1 ? entries[1]->doc() : TERMINATED;
  // Asked for this pivot; the entry's skip position stays on that block
  // while its documents do.
  const DocId block_last = first.block_last;
  const Score block_bound = first.block_bound;
  for (;;) {
    Score score = 0.0f;
    score += first.scorer->score();
    if (score > threshold) threshold = callback(doc, score);
    doc = first.advance();
    if (doc >= next || doc > block_last) return;
    Score max_score = 0.0f;
    max_score += first.max_score;
    if (!(max_score > threshold)) return;
    Score block_max_score_upperbound = 0.0f;
    block_max_score_upperbound += block_bound;
    if (block_max_score_upperbound <= threshold) return;
  }
}

}  // namespace

void block_wand(std::vector<TermScorer> scorers, Score threshold, PruningCallback callback) {
  if (scorers.size() == 2) {
    block_wand_pair(scorers[0], scorers[1], threshold, callback);
    return;
  }
  std::vector<TermScorerWithMaxScore> records;
  records.reserve(scorers.size());
  // Each term's bound is the largest of its block bounds rather than the
  // weight's own bound (an unbounded frequency): the pivot then passes over
  // the documents of a frequent term whose real scores stay low, which is
  // where pruning wins on long documents. Any true bound keeps the result.
  for (TermScorer& scorer : scorers) {
    records.push_back({&scorer, contribution_bound(scorer.max_score_over_blocks()), scorer.doc()});
  }
  Entries entries;
  entries.reserve(records.size());
  for (TermScorerWithMaxScore& record : records) entries.push_back(&record);
  sort_by_doc(entries);
  for (;;) {
    const std::optional<Pivot> pivot = find_pivot_doc(entries, threshold);
    if (!pivot) return;
    Score block_max_score_upperbound = 0.0f;
    for (std::size_t i = 0; i < pivot->pivot_len; ++i) {
      block_max_score_upperbound += entries[i]->block_bound_at(pivot->pivot_doc);
    }
    // A NaN bound counts as beating the threshold.
    if (block_max_score_upperbound <= threshold) {
      block_max_was_too_low_advance_one_scorer(entries, *pivot);
      continue;
    }
    if (!align_scorers(entries, *pivot)) continue;
    if (pivot->pivot_len == 1) {
      score_first_entry_alone(entries, pivot->pivot_doc, threshold, callback);
      remove_exhausted_and_sort(entries);
      if (entries.empty()) return;
      continue;
    }
    Score score = 0.0f;
    for (std::size_t i = 0; i < pivot->pivot_len; ++i) score += entries[i]->scorer->score();
    if (score > threshold) threshold = callback(pivot->pivot_doc, score);
    advance_all_scorers_on_pivot(entries, pivot->pivot_len);
    if (entries.empty()) return;
  }
}

}  // namespace tessary::query
