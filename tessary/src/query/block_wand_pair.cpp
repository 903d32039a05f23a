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

// The common documents of two ascending views, as pairs of slots in
// document order, and how far each view was passed: the whole of one of
// them (of both when they end on the same document), and of the other at
// least the documents up to the last common one.
struct CommonSlots {
  std::array<std::uint8_t, postings::COMPRESSION_BLOCK_SIZE> at_a;
  std::array<std::uint8_t, postings::COMPRESSION_BLOCK_SIZE> at_b;
  std::size_t n = 0;
  std::size_t passed_a = 0;
  std::size_t passed_b = 0;
};

// Documents of two blocks lying within this span of each other are
// intersected through a bit set of one of them; a wider span (a sparse
// term's block) is merged.
constexpr DocId BIT_SET_SPAN = 4096;

// A merge would branch on every comparison, and which way goes is as
// good as random for two common words: marking one block's documents in
// a bit set and testing the other's against it takes no such branch.
void intersect_through_bits(std::span<const DocId> da, std::span<const DocId> db, DocId low, DocId high,
                            CommonSlots& out) {
  std::array<std::uint64_t, BIT_SET_SPAN / 64> words{};
  std::array<std::uint8_t, BIT_SET_SPAN> slot_of{};
  const std::size_t a_begin = static_cast<std::size_t>(std::lower_bound(da.begin(), da.end(), low) - da.begin());
  const std::size_t b_begin = static_cast<std::size_t>(std::lower_bound(db.begin(), db.end(), low) - db.begin());
  std::size_t i = a_begin;
  for (; i < da.size() && da[i] <= high; ++i) {
    const DocId offset = da[i] - low;
    words[offset >> 6] |= std::uint64_t{1} << (offset & 63);
    slot_of[offset] = static_cast<std::uint8_t>(i);
  }
  std::size_t j = b_begin;
  for (; j < db.size() && db[j] <= high; ++j) {
    const DocId offset = db[j] - low;
    out.at_a[out.n] = slot_of[offset];
    out.at_b[out.n] = static_cast<std::uint8_t>(j);
    out.n += static_cast<std::size_t>((words[offset >> 6] >> (offset & 63)) & 1);
  }
  out.passed_a = i;
  out.passed_b = j;
}

void intersect_by_merge(std::span<const DocId> da, std::span<const DocId> db, CommonSlots& out) {
  std::size_t i = 0, j = 0;
  while (i < da.size() && j < db.size()) {
    const DocId x = da[i];
    const DocId y = db[j];
    out.at_a[out.n] = static_cast<std::uint8_t>(i);
    out.at_b[out.n] = static_cast<std::uint8_t>(j);
    out.n += x == y ? 1 : 0;
    i += x <= y ? 1 : 0;
    j += y <= x ? 1 : 0;
  }
  out.passed_a = i;
  out.passed_b = j;
}

CommonSlots intersect_views(std::span<const DocId> da, std::span<const DocId> db) {
  CommonSlots out;
  if (da.empty() || db.empty()) return out;
  const DocId low = std::max(da.front(), db.front());
  const DocId high = std::min(da.back(), db.back());
  if (low <= high && high - low < BIT_SET_SPAN) {
    intersect_through_bits(da, db, low, high, out);
  } else {
    intersect_by_merge(da, db, out);
  }
  return out;
}

// Where only a document holding both terms counts: reports the common
// documents of the two decoded blocks from the cursors on, in order, with
// the sums a document-by-document walk makes; the scores are computed
// apart from the intersection. Returns `LeftEarly` when an answer let one
// term alone beat the threshold, or let no document beat it (the cursors
// then stand just past the document reported), else `BlocksDone` with the
// term whose block ran out sought to the other's next document (every one
// of its documents passed lay below it). Both stand on documents, neither
// TERMINATED.
PairCommon report_common_in_blocks(PairTerm& a, PairTerm& b, Score& threshold, PruningCallback callback) {
  const std::span<const DocId> da = a.scorer.postings().peek_block_docs(postings::COMPRESSION_BLOCK_SIZE);
  const std::span<const DocId> db = b.scorer.postings().peek_block_docs(postings::COMPRESSION_BLOCK_SIZE);
  const CommonSlots common = intersect_views(da, db);
  const std::size_t n = common.n;
  const auto& at_a = common.at_a;
  const auto& at_b = common.at_b;
  const std::size_t i = common.passed_a;
  const std::size_t j = common.passed_b;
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
