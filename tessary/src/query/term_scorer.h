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
// last block), and moving the skip data forward without decoding.
//
// Damaged postings end the walk early and set `corrupted`, which the term
// weight turns into an error. A document at or beyond the field norm
// reader's documents (only damaged postings name one) scores with id 0
// rather than being read outside the norms.
//
// One segment, one thread; the BM25 table is shared with the weight.
#pragma once

#include <cstdint>

#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/postings/segment_postings.h"
#include "tessary/src/query/bm25.h"
#include "tessary/src/query/scorer.h"

namespace tessary::query {

class TermScorer final : public Scorer {
 public:
  static constexpr ScorerKind KIND = ScorerKind::Term;

  TermScorer(postings::SegmentPostings postings, fieldnorm::FieldNormReader fieldnorm_reader,
             Bm25Weight similarity_weight)
      : postings_(std::move(postings)), fieldnorm_reader_(std::move(fieldnorm_reader)),
        similarity_weight_(std::move(similarity_weight)) {}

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

  [[nodiscard]] Explanation explain() const {
    return similarity_weight_.explain(fieldnorm_id(postings_.doc()), postings_.term_freq());
  }
  [[nodiscard]] Score block_max_score() {
    return postings_.block_cursor().block_max_score(fieldnorm_reader_, similarity_weight_);
  }
  [[nodiscard]] DocId last_doc_in_block() const noexcept { return postings_.block_cursor().last_doc_in_block(); }
  // Moves the skip data to the block that can hold `target` without
  // decoding it; the next `seek` loads it.
  void seek_block(DocId target) { postings_.block_cursor().seek_block(target); }

  [[nodiscard]] bool corrupted() const noexcept { return postings_.corrupted(); }
  [[nodiscard]] std::uint32_t term_freq() const noexcept { return postings_.term_freq(); }
  [[nodiscard]] const Bm25Weight& similarity_weight() const noexcept { return similarity_weight_; }
  [[nodiscard]] const fieldnorm::FieldNormReader& fieldnorm_reader() const noexcept { return fieldnorm_reader_; }
  [[nodiscard]] postings::SegmentPostings& postings() noexcept { return postings_; }

 private:
  [[nodiscard]] std::uint8_t fieldnorm_id(DocId doc) const noexcept {
    return doc < fieldnorm_reader_.num_docs() ? fieldnorm_reader_.fieldnorm_id(doc) : std::uint8_t{0};
  }

  postings::SegmentPostings postings_;
  fieldnorm::FieldNormReader fieldnorm_reader_;
  Bm25Weight similarity_weight_;
};

// The top-k walk of a single term: blocks whose bound is strictly below
// the threshold are skipped without decoding; within a decoded block each
// document scoring strictly above the threshold is reported, and the
// callback's answer becomes the threshold.
template <class F>
void block_wand_single_scorer(TermScorer& scorer, Score threshold, F&& callback) {
  DocId doc = scorer.doc();
  for (;;) {
    while (scorer.block_max_score() < threshold) {
      const DocId last = scorer.last_doc_in_block();
      if (last == TERMINATED) return;
      doc = last + 1;
      scorer.seek_block(doc);
    }
    doc = scorer.seek(doc);
    if (doc == TERMINATED) return;
    for (;;) {
      const Score score = scorer.score();
      if (score > threshold) threshold = callback(doc, score);
      if (doc == scorer.last_doc_in_block()) break;
      doc = scorer.advance();
      if (doc == TERMINATED) return;
    }
    doc = doc + 1;
    scorer.seek_block(doc);
  }
}

}  // namespace tessary::query
