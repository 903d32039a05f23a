#include "tessary/src/query/block_wand.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <span>

#include "tessary/src/query/block_wand_pair.h"
#include "tessary/src/query/block_wand_two_of_three.h"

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
//
// While `in_block`, the scorer's skip position is on its decoded block
// `block`, whose bound is `in_block_bound`, whose skip entry ends at
// `in_block_skip_last` and whose last document is `in_block_last`: the
// in-block passes seek, score and advance such an entry within that block
// themselves, where neither the skip position nor the bound can change,
// moving `slot` and `current`; `sync` hands those moves to the scorer
// before anything else moves it. A move through the scorer's own `seek`
// or `advance`, or a skip position sent past the block, ends it.
struct TermScorerWithMaxScore {
  TermScorer* scorer;
  Score max_score;
  DocId current;
  DocId block_last = 0;
  Score block_bound = 0.0f;
  bool bound_known = false;
  bool in_block = false;
  const postings::BlockSegmentPostings* block = nullptr;
  const std::uint32_t* freqs = nullptr;  // null: every frequency 1
  std::size_t slot = 0;
  std::size_t synced_slot = 0;
  DocId in_block_last = 0;  // 0 while not `in_block`: no pivot lies below it
  DocId in_block_skip_last = 0;
  Score in_block_bound = 0.0f;

  [[nodiscard]] DocId doc() const { return current; }
  DocId seek(DocId target) {
    bound_known = false;
    in_block = false;
    return current = scorer->seek(target);
  }
  DocId advance() {
    bound_known = false;
    in_block = false;
    return current = scorer->advance();
  }
  // The bound of the block that can hold `pivot_doc`, the skip position
  // moved there first.
  Score block_bound_at(DocId pivot_doc) {
    if (!bound_known || block_last < pivot_doc) {
      // Past the decoded block, the skip position leaves it.
      if (scorer->last_doc_in_block() < pivot_doc) in_block = false;
      scorer->seek_block(pivot_doc);
      block_bound = contribution_bound(scorer->block_max_score());
      block_last = scorer->last_doc_in_block();
      bound_known = true;
    }
    return block_bound;
  }

  // Sets up the in-block view where the scorer stands in its decoded block
  // with its skip position there (`in_block_last` 0 where it does not),
  // reading that block's last document and bound once.
  void ensure_in_block() {
    if (in_block) return;
    in_block_last = 0;
    postings::SegmentPostings& postings = scorer->postings();
    const postings::BlockSegmentPostings& cursor = postings.block_cursor();
    if (!cursor.skip_on_decoded_block()) return;
    const std::span<const DocId> docs = postings.peek_block_docs(postings::COMPRESSION_BLOCK_SIZE);
    if (docs.empty()) return;
    block = &cursor;
    freqs = cursor.freqs_decoded() ? cursor.freqs().data() : nullptr;
    slot = synced_slot = static_cast<std::size_t>(docs.data() - cursor.docs().data());
    in_block_last = docs.back();
    in_block_skip_last = cursor.last_doc_in_block();
    in_block_bound = contribution_bound(scorer->block_max_score());
    in_block = true;
  }
  // Precondition: `in_block`, target <= `in_block_last`.
  void seek_in_block(DocId target) {
    slot = block->find_in_decoded(target, slot);
    current = block->doc(slot);
  }
  // Precondition: `in_block`, `current` < `in_block_last`.
  void advance_in_block() { current = block->doc(++slot); }
  // What `TermScorer::score` gives on the in-block document.
  [[nodiscard]] Score score_in_block() const {
    return scorer->similarity_weight().score(scorer->fieldnorm_id(current), freqs != nullptr ? freqs[slot] : 1);
  }
  // Hands the in-block moves to the scorer.
  void sync() {
    if (!in_block || slot == synced_slot) return;
    scorer->postings().skip_block_docs(slot - synced_slot);
    synced_slot = slot;
    bound_known = false;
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

enum class InBlockEnd { RunEnded, GeneralPass };

template <std::size_t N>
using FixedEntries = std::array<TermScorerWithMaxScore*, N>;

// Swaps the entries at i and i + 1 when the later one is on a smaller
// document, without a branch: the swap a stable re-ordering makes.
template <std::size_t N>
void order_pair(FixedEntries<N>& list, std::size_t i) {
  TermScorerWithMaxScore* const a = list[i];
  TermScorerWithMaxScore* const b = list[i + 1];
  const bool swap = b->current < a->current;
  list[i] = swap ? b : a;
  list[i + 1] = swap ? a : b;
}

// `restore_ordering` at i: the rest of the list is in order, so one pass of
// swaps from i moves the entry to where the scan would put it.
template <std::size_t N>
void restore_fixed(FixedEntries<N>& list, std::size_t i) {
  for (std::size_t j = i; j + 1 < N; ++j) order_pair(list, j);
}

// Whether `walk_two_of_three` can take over the entries in their decoded
// blocks under `threshold`.
bool two_of_three_holds(const FixedEntries<3>& list, Score threshold) {
  return std::all_of(list.begin(), list.end(), [](const auto* e) { return e->in_block; }) &&
         any_two_beat_in_blocks({list[0]->max_score, list[1]->max_score, list[2]->max_score},
                                {list[0]->in_block_bound, list[1]->in_block_bound, list[2]->in_block_bound}, threshold);
}

// Right after a pass of three entries scored `doc` (the first `pivot_len`
// of the list, in the order summed), or with `pivot_len` 0 where a pass
// would start: where any two terms and no single one
// can beat the threshold, the walk over the entries' decoded blocks goes on
// without passes, and the entries and list are left as the passes would
// leave them after its last scored document. False, with nothing changed,
// where it does not take over.
bool walk_two_of_three(FixedEntries<3>& list, std::size_t pivot_len, DocId doc, Score& threshold,
                       PruningCallback callback) {
  std::array<TwoOfThreeLane, 3> lanes;
  for (std::size_t i = 0; i < 3; ++i) {
    const TermScorerWithMaxScore& entry = *list[i];
    if (!entry.in_block) return false;
    lanes[i] = {entry.scorer,        entry.block,     entry.freqs,         entry.slot,
                entry.in_block_last, entry.max_score, entry.in_block_bound};
  }
  if (!two_of_three_walk(lanes, pivot_len, doc, threshold, callback)) return false;
  const FixedEntries<3> entries = list;
  for (std::size_t i = 0; i < 3; ++i) {
    TermScorerWithMaxScore* const entry =
        *std::find_if(entries.begin(), entries.end(), [&](const auto* e) { return e->scorer == lanes[i].scorer; });
    entry->slot = lanes[i].slot;
    entry->current = entry->block->doc(entry->slot);
    list[i] = entry;
  }
  return true;
}

// The passes that stay within the decoded blocks of the entries they move,
// made as the main loop makes them over a list of N entries: every entry up
// to the pivot in its decoded block with a later document there, so that
// sought, it lands in that block, and advanced, it moves to that block's
// next document; a scorer moved on a failed block bound lands in its
// block too. No entry runs out and no bound changes on the way. The list's
// loops unroll and its re-ordering takes no branch (bubble passes that
// swap only strictly smaller documents sort stably). Returns before the
// first pass that needs more, without having begun it, every move handed
// to the scorers. Precondition: no entry is on TERMINATED.
//
// With `TWO_OF_THREE` (three entries whose whole-list bounds let any two
// terms and no single one beat the threshold the run starts with), each
// scoring pass offers the rest of the blocks to `walk_two_of_three`; runs
// that start without it make the plain passes alone, with no check in them.
template <std::size_t N, bool TWO_OF_THREE = false>
InBlockEnd in_block_passes(FixedEntries<N>& list, Score& threshold, PruningCallback callback) {
  for (TermScorerWithMaxScore* entry : list) entry->ensure_in_block();
  const auto leave = [&](InBlockEnd end) {
    for (TermScorerWithMaxScore* entry : list) entry->sync();
    return end;
  };
  // Whether the bounds let the walk over three terms go on without passes,
  // as of the threshold with these bits: the blocks stay for the run.
  [[maybe_unused]] bool two_of_three = false;
  [[maybe_unused]] std::uint32_t two_of_three_checked_at = std::bit_cast<std::uint32_t>(threshold);
  if constexpr (TWO_OF_THREE) {
    two_of_three = two_of_three_holds(list, threshold) && walk_two_of_three(list, 0, 0, threshold, callback);
  }
  for (;;) {
    Score max_score = 0.0f;
    std::size_t before_pivot_len = N;
    for (std::size_t i = 0; i < N; ++i) {
      max_score += list[i]->max_score;
      if (max_score > threshold) {
        before_pivot_len = i;
        break;
      }
    }
    if (before_pivot_len == N) return leave(InBlockEnd::RunEnded);
    const DocId pivot_doc = list[before_pivot_len]->current;
    // The list is in order: the entries after the pivot on its document
    // follow it directly.
    std::size_t pivot_len = before_pivot_len + 1;
    for (std::size_t i = before_pivot_len + 1; i < N; ++i) pivot_len += list[i]->current == pivot_doc ? 1 : 0;
    bool within = true;
    Score block_max_score_upperbound = 0.0f;
    for (std::size_t i = 0; i < N; ++i) {
      if (i < pivot_len) {
        within &= pivot_doc < list[i]->in_block_last;
        block_max_score_upperbound += list[i]->in_block_bound;
      }
    }
    if (!within) return leave(InBlockEnd::GeneralPass);
    if (block_max_score_upperbound <= threshold) {
      // As `block_max_was_too_low_advance_one_scorer`, when the scorer it
      // moves stays in its block.
      std::size_t scorer_to_seek = pivot_len - 1;
      Score global_max_score = list[scorer_to_seek]->max_score;
      DocId doc_to_seek_after = list[scorer_to_seek]->in_block_skip_last;
      for (std::size_t i = pivot_len - 1; i-- > 0;) {
        doc_to_seek_after = std::min(doc_to_seek_after, list[i]->in_block_skip_last);
        if (list[i]->max_score > global_max_score) {
          global_max_score = list[i]->max_score;
          scorer_to_seek = i;
        }
      }
      if (doc_to_seek_after != TERMINATED) doc_to_seek_after += 1;
      for (std::size_t i = pivot_len; i < N; ++i) doc_to_seek_after = std::min(doc_to_seek_after, list[i]->current);
      doc_to_seek_after = std::max(doc_to_seek_after, pivot_doc + 1);
      if (doc_to_seek_after > list[scorer_to_seek]->in_block_last) return leave(InBlockEnd::GeneralPass);
      list[scorer_to_seek]->seek_in_block(doc_to_seek_after);
      restore_fixed(list, scorer_to_seek);
      continue;
    }
    bool aligned = true;
    for (std::size_t i = before_pivot_len; i-- > 0;) {
      list[i]->seek_in_block(pivot_doc);
      if (list[i]->current != pivot_doc) {
        restore_fixed(list, i);
        aligned = false;
        break;
      }
    }
    if (!aligned) continue;
    Score score = 0.0f;
    for (std::size_t i = 0; i < pivot_len; ++i) score += list[i]->score_in_block();
    if (score > threshold) threshold = callback(pivot_doc, score);
    if constexpr (TWO_OF_THREE) {
      if (!(std::bit_cast<std::uint32_t>(threshold) == two_of_three_checked_at)) {
        two_of_three_checked_at = std::bit_cast<std::uint32_t>(threshold);
        two_of_three = two_of_three_holds(list, threshold);
      }
      if (two_of_three) {
        if (walk_two_of_three(list, pivot_len, pivot_doc, threshold, callback)) continue;
        // Declined in these blocks: not asked again before the threshold
        // changes.
        two_of_three = false;
      }
    }
    for (std::size_t i = 0; i < pivot_len; ++i) list[i]->advance_in_block();
    for (std::size_t pass = 1; pass < N; ++pass) {
      for (std::size_t j = 0; j + pass < N; ++j) order_pair(list, j);
    }
  }
}

// Whether marking three terms' documents should pay: no term holds more
// than 1.6 times the documents of another, nor more than a fifth of the
// segment's. Marking reads every document of each term, where the passes
// seek the terms past one another's: with one term much denser than the
// others, or all dense, the passes cost as little (measured on common gloss
// words).
bool marking_pays(const std::vector<TermScorer>& scorers) {
  std::uint64_t fewest = scorers[0].size_hint();
  std::uint64_t most = fewest;
  for (const TermScorer& scorer : scorers) {
    fewest = std::min<std::uint64_t>(fewest, scorer.size_hint());
    most = std::max<std::uint64_t>(most, scorer.size_hint());
  }
  return 5 * most <= 8 * fewest && 5 * most <= scorers[0].fieldnorm_reader().num_docs();
}

// `marking`: three terms that may take `walk_two_of_three`.
template <std::size_t N>
bool run_in_block_passes(Entries& entries, Score& threshold, PruningCallback callback, bool marking) {
  FixedEntries<N> list;
  std::copy_n(entries.begin(), N, list.begin());
  InBlockEnd end;
  if constexpr (N == 3) {
    end = marking && any_two_can_beat({list[0]->max_score, list[1]->max_score, list[2]->max_score}, threshold)
              ? in_block_passes<3, true>(list, threshold, callback)
              : in_block_passes<3>(list, threshold, callback);
  } else {
    end = in_block_passes<N>(list, threshold, callback);
  }
  std::copy_n(list.begin(), N, entries.begin());
  return end == InBlockEnd::GeneralPass;
}

// Runs the in-block passes where the list is short and no entry has run
// out; false when the run ended.
bool in_block_passes(Entries& entries, Score& threshold, PruningCallback callback, bool marking) {
  if (std::any_of(entries.begin(), entries.end(), [](const auto* e) { return e->doc() == TERMINATED; })) return true;
  switch (entries.size()) {
    case 3:
      return run_in_block_passes<3>(entries, threshold, callback, marking);
    case 4:
      return run_in_block_passes<4>(entries, threshold, callback, false);
    case 5:
      return run_in_block_passes<5>(entries, threshold, callback, false);
    case 6:
      return run_in_block_passes<6>(entries, threshold, callback, false);
    default:
      return true;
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
  const bool marking = scorers.size() == 3 && marking_pays(scorers);
  for (;;) {
    if (!in_block_passes(entries, threshold, callback, marking && entries.size() == 3)) return;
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
