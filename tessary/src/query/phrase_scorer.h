// The documents of one segment in which a phrase occurs, exactly (slop 0)
// or within a slop.
//
// Each term's positions are read shifted by M - o (o the term's offset in
// the phrase, M the largest offset plus the position offset p), so the
// terms of an exact occurrence all read as the position of the last phrase
// term plus p. Documents holding every term come from an `Intersection`
// ordered by cost; positions are read only there, term by term in the
// intersection's order (the rarest first, not the phrase order), and a
// document is dropped as soon as no candidate is left. Terms 1 .. n - 2 are
// merged into the candidates (carrying spent slop when the slop is positive
// and there are three or more terms), then the last one decides:
// - with a BM25 weight, by counting occurrences (`phrase_count`, the tf of
//   the score, carried slop included);
// - without, by existence, which ignores the slop carried so far: with a
//   slop and three or more terms the two may disagree on a document.
// Scores: BM25 over the phrase count with the document's field norm, or
// 1.0 without a weight. `size_hint` is the intersection's over 10 n and
// `cost` its hint times 10 n, so phrases rank behind plain intersections.
//
// `for_each_pruning` reports what a walk over the matches would report to a
// top-k collector, but passes over a document without reading its positions
// when even the most occurrences its term frequencies allow could not score
// above the threshold.
//
// A term repeated in the phrase is walked once: the documents come from an
// intersection of the distinct terms (the same documents), and a document's
// positions are read once per distinct term and shifted for each
// occurrence, so a long phrase of few words costs no more per document than
// its length.
//
// Slop carried over three or more terms can multiply the candidates with
// every term (each merge may keep up to |left| x |right| of them). The
// scorer caps the candidates it records over its whole walk at
// MAX_CARRIED_POSITIONS; past that it stops at TERMINATED and marks
// `too_costly`, which the weight reports as an error instead of a partial
// answer. Every phrase the cap lets through answers as it always did.
//
// `get_intersection` (after the current document matched at slop 0) gives
// the exact phrase ends, which the phrase prefix scorer extends.
//
// Caller bugs (InvariantViolation): fewer than two terms ("assertion
// failed: num_docsets >= 2"). One segment, one thread; its five position
// and slop buffers are reused from document to document.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <absl/functional/function_ref.h>

#include "tessary/src/docset/intersection.h"
#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/postings/segment_postings.h"
#include "tessary/src/scoring/bm25.h"
#include "tessary/src/query/postings_with_offset.h"
#include "tessary/src/query/scorer.h"

namespace tessary::query {

class PhraseScorer final : public Scorer {
 public:
  // The most candidate positions that carried slop may record over one
  // walk (about a tenth of a second of merging).
  static constexpr std::size_t MAX_CARRIED_POSITIONS = std::size_t{1} << 25;

  // `term_postings`: (offset in the phrase, the term's postings with
  // positions); `position_offset` is p above; `first_occurrences` (empty,
  // or one entry per term) names for each term the first term that is the
  // same, whose postings the repeats then share. Positioned on the first
  // matching document.
  [[nodiscard]] static PhraseScorer new_with_offset(
      std::vector<std::pair<std::size_t, postings::SegmentPostings>> term_postings,
      std::optional<scoring::Bm25Weight> similarity_weight, fieldnorm::FieldNormReader fieldnorm_reader, std::uint32_t slop,
      std::size_t position_offset, std::span<const std::size_t> first_occurrences = {});

  DocId advance() override;
  DocId seek(DocId target) override;
  docset::SeekDangerResult seek_danger(DocId target) override;
  [[nodiscard]] DocId doc() const override { return intersection_docset_.doc(); }
  [[nodiscard]] std::uint32_t size_hint() const override;
  [[nodiscard]] std::uint64_t cost() const override;
  [[nodiscard]] Score score() override;

  // From the current document on, calls callback(doc, score) for each match
  // scoring above the threshold, which becomes what the callback returns:
  // the calls of a plain walk over the matches, the same bits.
  void for_each_pruning(Score threshold, absl::FunctionRef<Score(DocId, Score)> callback);

  // The occurrences counted in the current document (scored mode).
  [[nodiscard]] std::uint32_t phrase_count() const noexcept { return phrase_count_; }
  // The exact phrase ends of the current document; valid right after it
  // matched with slop 0.
  [[nodiscard]] const std::vector<std::uint32_t>& get_intersection();
  // Whether the walk stopped at the cap on carried positions (see above).
  [[nodiscard]] bool too_costly() const noexcept { return too_costly_; }
  // `flag` is set when the walk stops at that cap.
  void report_giving_up_to(std::shared_ptr<std::atomic<bool>> flag) {
    gave_up_flag_ = std::move(flag);
    if (too_costly_) gave_up_flag_->store(true, std::memory_order_relaxed);
  }
  [[nodiscard]] const fieldnorm::FieldNormReader& fieldnorm_reader() const noexcept { return fieldnorm_reader_; }
  [[nodiscard]] const std::optional<scoring::Bm25Weight>& similarity_weight() const noexcept {
    return similarity_weight_opt_;
  }

 private:
  using TermIntersection = docset::Intersection<PostingsWithOffset>;

  // Term i in the merge order: its distinct term's member of the
  // intersection and the shift added to that term's positions.
  struct Member {
    std::size_t docset;
    std::uint32_t shift;
  };

  PhraseScorer(TermIntersection intersection, std::vector<Member> members, std::uint32_t size_hint,
               fieldnorm::FieldNormReader fieldnorm_reader, std::optional<scoring::Bm25Weight> similarity_weight,
               std::uint32_t slop);

  [[nodiscard]] PostingsWithOffset& docset(std::size_t d) { return intersection_docset_.docset_mut_specialized(d); }
  // Empties `output`, then appends term i's positions in the current document.
  void positions(std::size_t i, std::vector<std::uint32_t>& output);
  // Ends the walk at the cap on carried positions.
  DocId give_up();
  // Merges terms 0 .. n - 2 into the candidates and reads the last term's
  // positions; false once no candidate is left.
  bool compute_phrase_match();
  bool phrase_exists();
  std::uint32_t compute_phrase_count();
  bool phrase_match();
  // Whether the current document's score may exceed `threshold`, judged
  // from its term frequencies alone.
  bool may_score_above(Score threshold);

  TermIntersection intersection_docset_;
  std::vector<Member> members_;
  std::size_t num_terms_;
  std::uint32_t size_hint_;
  // Each distinct term's positions in `raw_doc_` (TERMINATED: none read).
  std::vector<std::vector<std::uint32_t>> raw_positions_;
  std::vector<DocId> raw_doc_;
  std::size_t carried_ = 0;
  bool too_costly_ = false;
  std::shared_ptr<std::atomic<bool>> gave_up_flag_;
  std::vector<std::uint32_t> left_positions_;
  std::vector<std::uint32_t> right_positions_;
  std::vector<std::uint32_t> left_slops_;
  std::vector<std::uint32_t> positions_buffer_;
  std::vector<std::uint32_t> slops_buffer_;
  std::uint32_t phrase_count_ = 0;
  fieldnorm::FieldNormReader fieldnorm_reader_;
  std::optional<scoring::Bm25Weight> similarity_weight_opt_;
  std::uint32_t slop_;
};

}  // namespace tessary::query
