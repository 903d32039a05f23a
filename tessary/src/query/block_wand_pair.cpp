#include "tessary/src/query/block_wand_pair.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace tessary::query {
namespace {

// What a term can add to a document's score: a document without the term
// gets 0 from it. NaN stays NaN and so never lets a block be skipped.
Score pair_contribution_bound(Score bound) { return bound < 0.0f ? 0.0f : bound; }

struct PairTerm {
  TermScorer& scorer;
  Score max_score;

  // The bound of the block that can hold `doc`, the skip position moved
  // there first.
  [[nodiscard]] Score block_bound_at(DocId doc) {
    scorer.seek_block(doc);
    return pair_contribution_bound(scorer.block_max_score());
  }
};

// The first document after the blocks holding `doc` in both terms, at
// least `doc` + 1 so that damaged skip data cannot hold the walk still;
// TERMINATED when one of them is the last block.
DocId after_both_blocks(const PairTerm& a, const PairTerm& b, DocId doc) {
  const DocId last = std::min(a.scorer.last_doc_in_block(), b.scorer.last_doc_in_block());
  return last == TERMINATED ? TERMINATED : std::max(last + 1, doc + 1);
}

// The slot of `docs`'s first document in the scorer's decoded block.
std::size_t first_decoded_slot(TermScorer& scorer, std::span<const DocId> docs) {
  return static_cast<std::size_t>(docs.data() - scorer.postings().block_cursor().docs().data());
}

Score pair_score_at(TermScorer& scorer, DocId doc, std::size_t slot) {
  const postings::BlockSegmentPostings& block = scorer.postings().block_cursor();
  return scorer.similarity_weight().score(scorer.fieldnorm_id(doc), block.freqs_decoded() ? block.freq(slot) : 1);
}

enum class PairCommon { BlocksDone, LeftEarly };

// Where only a document holding both terms counts: reports the common
// documents of the two decoded blocks from the cursors on, in order, with
// the sums a document-by-document walk makes. The merge is branch-free and
// the scores are computed after it, away from its unpredictable branches.
// Returns `LeftEarly` when an answer let one term alone beat the
// threshold, or let no document beat it (the cursors then stand just past
// the document reported), else `BlocksDone` with the term whose block ran out
// sought to the other's next document (every one of its documents passed
// lay below it). Both stand on documents, neither TERMINATED.
PairCommon report_common_in_blocks(PairTerm& a, PairTerm& b, Score& threshold, PruningCallback callback) {
  const std::span<const DocId> da = a.scorer.postings().peek_block_docs(postings::COMPRESSION_BLOCK_SIZE);
  const std::span<const DocId> db = b.scorer.postings().peek_block_docs(postings::COMPRESSION_BLOCK_SIZE);
  std::array<std::uint8_t, postings::COMPRESSION_BLOCK_SIZE> at_a;
  std::array<std::uint8_t, postings::COMPRESSION_BLOCK_SIZE> at_b;
  std::size_t i = 0, j = 0, n = 0;
  while (i < da.size() && j < db.size()) {
    const DocId x = da[i];
    const DocId y = db[j];
    at_a[n] = static_cast<std::uint8_t>(i);
    at_b[n] = static_cast<std::uint8_t>(j);
    n += x == y ? 1 : 0;
    i += x <= y ? 1 : 0;
    j += y <= x ? 1 : 0;
  }
  std::array<Score, postings::COMPRESSION_BLOCK_SIZE> scores;
  const std::size_t slot_a = first_decoded_slot(a.scorer, da);
  const std::size_t slot_b = first_decoded_slot(b.scorer, db);
  for (std::size_t k = 0; k < n; ++k) {
    const DocId doc = da[at_a[k]];
    // Two term scores add up to the same bits in either order.
    Score score = 0.0f;
    score += pair_score_at(a.scorer, doc, slot_a + at_a[k]);
    score += pair_score_at(b.scorer, doc, slot_b + at_b[k]);
    scores[k] = score;
  }
  for (std::size_t k = 0; k < n; ++k) {
    if (!(scores[k] > threshold)) continue;
    threshold = callback(da[at_a[k]], scores[k]);
    if (a.max_score > threshold || b.max_score > threshold || !(a.max_score + b.max_score > threshold)) {
      a.scorer.postings().skip_block_docs(at_a[k] + 1u);
      b.scorer.postings().skip_block_docs(at_b[k] + 1u);
      return PairCommon::LeftEarly;
    }
  }
  if (i == da.size()) {
    // When both blocks ended on a common document, the other term moves
    // past its block too; an empty view leaves it where it is.
    b.scorer.postings().skip_block_docs(j);
    a.scorer.seek(b.scorer.doc());
  } else {
    a.scorer.postings().skip_block_docs(i);
    b.scorer.seek(a.scorer.doc());
  }
  return PairCommon::BlocksDone;
}

}  // namespace

void block_wand_pair(TermScorer& first, TermScorer& second, Score threshold, PruningCallback callback) {
  PairTerm a{first, pair_contribution_bound(first.max_score_over_blocks())};
  PairTerm b{second, pair_contribution_bound(second.max_score_over_blocks())};
  const auto report = [&](DocId doc, Score score) {
    if (score > threshold) threshold = callback(doc, score);
  };
  for (;;) {
    const bool a_alone = a.max_score > threshold;
    const bool b_alone = b.max_score > threshold;
    if (!a_alone && !b_alone && !(a.max_score + b.max_score > threshold)) return;
    const DocId doc_a = a.scorer.doc();
    const DocId doc_b = b.scorer.doc();
    if (doc_a == doc_b) {
      if (doc_a == TERMINATED) return;
      if (a.block_bound_at(doc_a) + b.block_bound_at(doc_a) <= threshold) {
        const DocId target = after_both_blocks(a, b, doc_a);
        if (target == TERMINATED) return;
        a.scorer.seek(target);
        b.scorer.seek(target);
        continue;
      }
      // Two term scores add up to the same bits in either order.
      Score score = 0.0f;
      score += a.scorer.score();
      score += b.scorer.score();
      report(doc_a, score);
      a.scorer.advance();
      b.scorer.advance();
      continue;
    }
    if (!a_alone && !b_alone) {
      if (doc_a == TERMINATED || doc_b == TERMINATED) return;
      if (report_common_in_blocks(a, b, threshold, callback) == PairCommon::LeftEarly) continue;
      // A term left its block: skip where both blocks of the next
      // candidate cannot beat the threshold together.
      const DocId doc = std::max(a.scorer.doc(), b.scorer.doc());
      if (doc == TERMINATED) return;
      if (a.block_bound_at(doc) + b.block_bound_at(doc) <= threshold) {
        const DocId target = after_both_blocks(a, b, doc);
        if (target == TERMINATED) return;
        a.scorer.seek(target);
        b.scorer.seek(target);
      } else {
        a.scorer.seek(doc);
        b.scorer.seek(doc);
      }
      continue;
    }
    // The term behind holds the documents up to the other's alone.
    PairTerm& behind = doc_a < doc_b ? a : b;
    const DocId doc = std::min(doc_a, doc_b);
    const DocId ahead = std::max(doc_a, doc_b);
    if (!(behind.max_score > threshold)) {
      behind.scorer.seek(ahead);
      continue;
    }
    if (behind.block_bound_at(doc) <= threshold) {
      const DocId last = behind.scorer.last_doc_in_block();
      const DocId after_block = last == TERMINATED ? TERMINATED : std::max(last + 1, doc + 1);
      behind.scorer.seek(std::min(after_block, ahead));
      continue;
    }
    Score score = 0.0f;
    score += behind.scorer.score();
    report(doc, score);
    behind.scorer.advance();
  }
}

}  // namespace tessary::query
