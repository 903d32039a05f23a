// The scorer of one term in one segment: its postings, scored with BM25.
//
// `advance`, `seek`, `doc` and `size_hint` are the postings' (`size_hint`
// is the term's document frequency, deleted documents included);
// `fill_buffer` gives what the default loop gives, a block at a time; the
// other doc-set operations are the defaults. `score` reads the document's field
// norm id (a constant reader gives its fixed id) and frequency (1 for every
// document when frequencies were not read). The block operations serve the
// block-max loop: an upper bound of the scores of the current 128-document
// block, that block's last document per the skip data (TERMINATED for the
// last block), and moving the skip data forward without decoding. The
// stored block pairs are read through `block_bound`, built from the
// average length the segment's writer used (none: the weight's own).
//
// Damaged postings end the walk early and set `corrupted`, which the term
// weight turns into an error. A document at or beyond the field norm
// reader's documents (only damaged postings name one) scores with id 0
// rather than being read outside the norms.
//
// One segment, one thread; the BM25 table is shared with the weight.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/postings/segment_postings.h"
#include "tessary/src/query/block_max_bound.h"
#include "tessary/src/scoring/bm25.h"
#include "tessary/src/query/scorer.h"

namespace tessary::query {

class TermScorer final : public Scorer {
 public:
  static constexpr ScorerKind KIND = ScorerKind::Term;

  // The postings are taken by reference: a by-value parameter would copy
  // their decoded block once more.
  TermScorer(postings::SegmentPostings&& postings, fieldnorm::FieldNormReader fieldnorm_reader,
             scoring::Bm25Weight similarity_weight, BlockMaxBound block_bound = {})
      : postings_(std::move(postings)),
        fieldnorm_reader_(std::move(fieldnorm_reader)),
        similarity_weight_(std::move(similarity_weight)),
        block_bound_(std::move(block_bound)) {}

  [[nodiscard]] ScorerKind kind() const noexcept override { return KIND; }
  DocId advance() override { return postings_.advance(); }
  DocId seek(DocId target) override { return postings_.seek(target); }
  // What the default loop gives, copied a decoded block at a time.
  std::size_t fill_buffer(docset::CollectBlock& buffer) override { return postings_.fill_buffer(buffer); }
  [[nodiscard]] DocId doc() const override { return postings_.doc(); }
  [[nodiscard]] std::uint32_t size_hint() const override { return postings_.size_hint(); }
  [[nodiscard]] Score score() override {
    return similarity_weight_.score(fieldnorm_id(postings_.doc()), postings_.term_freq());
  }

  [[nodiscard]] scoring::Explanation explain() const {
    return similarity_weight_.explain(fieldnorm_id(postings_.doc()), postings_.term_freq());
  }
  [[nodiscard]] Score block_max_score() {
    return postings_.block_cursor().block_max_score(fieldnorm_reader_, BlockBoundWeight{similarity_weight_, block_bound_});
  }
  // A bound of every score from the current block on, from the blocks'
  // bounds: much tighter than the weight's `max_score` (the score of an
  // unbounded frequency) where documents are long or frequencies low.
  [[nodiscard]] Score max_score_over_blocks() const {
    return postings_.block_cursor().max_score_over_blocks(fieldnorm_reader_,
                                                          BlockBoundWeight{similarity_weight_, block_bound_});
  }
  [[nodiscard]] DocId last_doc_in_block() const noexcept { return postings_.block_cursor().last_doc_in_block(); }
  // Moves the skip data to the block that can hold `target` without
  // decoding it; the next `seek` loads it. `advance` and `seek` still go on
  // from the current document.
  // Inline when the skip data already covers `target`, as it mostly does
  // for a pivot.
  void seek_block(DocId target) {
    if (postings_.block_cursor().last_doc_in_block() >= target) return;
    postings_.block_cursor().seek_block(target);
  }

  [[nodiscard]] bool corrupted() const noexcept { return postings_.corrupted(); }
  [[nodiscard]] std::uint32_t term_freq() const noexcept { return postings_.term_freq(); }
  [[nodiscard]] const scoring::Bm25Weight& similarity_weight() const noexcept { return similarity_weight_; }
  [[nodiscard]] const fieldnorm::FieldNormReader& fieldnorm_reader() const noexcept { return fieldnorm_reader_; }
  [[nodiscard]] postings::SegmentPostings& postings() noexcept { return postings_; }
  // The id `score` reads for `doc`: 0 for a document beyond the norms
  // (only damaged postings name one), so nothing is read outside them.
  [[nodiscard]] std::uint8_t fieldnorm_id(DocId doc) const noexcept {
    return doc < fieldnorm_reader_.num_docs() ? fieldnorm_reader_.fieldnorm_id(doc) : std::uint8_t{0};
  }

 private:
  postings::SegmentPostings postings_;
  fieldnorm::FieldNormReader fieldnorm_reader_;
  scoring::Bm25Weight similarity_weight_;
  BlockMaxBound block_bound_;
};

namespace term_scorer_detail {

inline constexpr std::size_t RUN = 16;

// Whether any of the RUN scores from `scores` is above `threshold` (a NaN
// never is). The compiler keeps a float compare scalar, since a vector
// compare could raise other floating-point flags; those flags are never
// read here, so the run is compared four at a time.
[[nodiscard]] inline bool any_above(const Score* scores, Score threshold) noexcept {
#if defined(__SSE2__)
  const __m128 t = _mm_set1_ps(threshold);
  __m128 above = _mm_cmpgt_ps(_mm_loadu_ps(scores), t);
  for (std::size_t i = 4; i < RUN; i += 4) above = _mm_or_ps(above, _mm_cmpgt_ps(_mm_loadu_ps(scores + i), t));
  return _mm_movemask_ps(above) != 0;
#else
  unsigned any = 0;
  for (std::size_t i = 0; i < RUN; ++i) any |= scores[i] > threshold ? 1u : 0u;
  return any != 0;
#endif
}

}  // namespace term_scorer_detail

// The top-k walk of a single term. Only a document scoring strictly above
// the threshold is reported, so a block whose bound is not above it holds
// nothing to report: such blocks are skipped without decoding, and a decoded
// block is left as soon as the callback's answer (the new threshold) reaches
// its bound. The callback sees exactly the documents and scores that a walk
// skipping only blocks strictly below the threshold reports. A NaN bound or
// threshold skips nothing.
template <class F>
void block_wand_single_scorer(TermScorer& scorer, Score threshold, F&& callback) {
  postings::SegmentPostings& postings = scorer.postings();
  const postings::BlockSegmentPostings& blocks = postings.block_cursor();
  const scoring::Bm25Weight& weight = scorer.similarity_weight();
  const fieldnorm::FieldNormReader& norms = scorer.fieldnorm_reader();
  const std::uint8_t* const norm_bytes = norms.id_bytes();
  const std::uint32_t num_norms = norms.num_docs();
  const std::uint8_t constant_id = num_norms > 0 ? norms.fieldnorm_id(0) : std::uint8_t{0};
  std::array<std::uint8_t, postings::COMPRESSION_BLOCK_SIZE> ids;
  std::array<Score, postings::COMPRESSION_BLOCK_SIZE> scores;
  std::array<std::uint32_t, postings::COMPRESSION_BLOCK_SIZE> ones;
  ones.fill(1);
  DocId doc = scorer.doc();
  for (;;) {
    Score bound = scorer.block_max_score();
    while (bound <= threshold) {
      const DocId last = scorer.last_doc_in_block();
      if (last == TERMINATED) return;
      doc = last + 1;
      scorer.seek_block(doc);
      bound = scorer.block_max_score();
    }
    doc = scorer.seek(doc);
    if (doc == TERMINATED) return;
    const DocId last = scorer.last_doc_in_block();
    // The decoded documents from the current one on, scored in one pass
    // (the same bits as `score`), then scanned against the threshold. The
    // cursor stays on the first of them; the next `seek` moves it.
    const std::span<const DocId> docs = postings.peek_block_docs(postings::COMPRESSION_BLOCK_SIZE);
    const std::size_t first = static_cast<std::size_t>(docs.data() - blocks.docs().data());
    const std::size_t n = docs.size();
    if (norm_bytes != nullptr && n > 0 && docs[n - 1] < num_norms) {
      // The ids ascend: all lie within the norms.
      for (std::size_t i = 0; i < n; ++i) ids[i] = norm_bytes[docs[i]];
    } else if (norm_bytes != nullptr) {
      for (std::size_t i = 0; i < n; ++i) ids[i] = docs[i] < num_norms ? norm_bytes[docs[i]] : std::uint8_t{0};
    } else {
      for (std::size_t i = 0; i < n; ++i) ids[i] = docs[i] < num_norms ? constant_id : std::uint8_t{0};
    }
    const std::uint32_t* term_freqs = blocks.freqs_decoded() ? blocks.freqs().data() + first : ones.data();
    weight.score_block(ids.data(), term_freqs, n, scores.data());
    // Runs of 16 are first tested as a whole: most hold nothing above the
    // threshold. The last run is padded with -inf, which is above no
    // threshold.
    constexpr std::size_t RUN = term_scorer_detail::RUN;
    std::fill(scores.begin() + static_cast<std::ptrdiff_t>(n),
              scores.begin() + static_cast<std::ptrdiff_t>(std::min(scores.size(), (n + RUN - 1) / RUN * RUN)),
              -std::numeric_limits<Score>::infinity());
    for (std::size_t start = 0; start < n; start += RUN) {
      const std::size_t end = std::min(n, start + RUN);
      if (!term_scorer_detail::any_above(scores.data() + start, threshold)) continue;
      bool left = false;
      for (std::size_t i = start; i < end; ++i) {
        if (scores[i] > threshold) {
          threshold = callback(docs[i], scores[i]);
          if (bound <= threshold) {
            left = true;
            break;
          }
        }
      }
      if (left) break;
    }
    if (last == TERMINATED) return;
    doc = last + 1;
    scorer.seek_block(doc);
  }
}

}  // namespace tessary::query
