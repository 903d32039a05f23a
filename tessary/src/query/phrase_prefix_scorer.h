// The documents of one segment in which a phrase is followed by one of the
// expansions of a prefix (the first dictionary keys that start with it).
//
// The phrase part is either one term (`SinglePrefix`: its postings, each
// position read plus the distance from the term to the prefix, read only
// when needed and dropped whenever the postings move) or a `PhraseScorer`
// at slop 0 with position offset 1 (`MultiPrefix`), whose phrase ends are
// the position right after the last phrase term, whatever the prefix's
// offset. On each document where the phrase part matches, every expansion
// is sought forward to it and its positions (plus `suffix_offset`) are
// matched against the phrase ends: `phrase_count` is the number of (phrase
// end, expansion occurrence) pairs, and the document matches when it is
// not 0.
//
// Scores: `SinglePrefix` 1.0 on every match, whatever the boost;
// `MultiPrefix` the phrase scorer's (BM25 over the phrase part's own count,
// or 1.0). `size_hint` and `cost` are the phrase part's.
//
// Caller bugs (InvariantViolation): no phrase term ("PhrasePrefixScorer
// must have at least two terms"). One segment, one thread; the expansions'
// cursors only move forward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "tessary/src/fieldnorm/fieldnorm_reader.h"
#include "tessary/src/postings/segment_postings.h"
#include "tessary/src/scoring/bm25.h"
#include "tessary/src/query/phrase_scorer.h"
#include "tessary/src/query/scorer.h"

namespace tessary::query {

class PhrasePrefixScorer final : public Scorer {
 public:
  // `term_postings`: (offset, postings with positions) of the phrase terms;
  // `suffixes`: the expansions' postings with positions, in key order.
  // `first_occurrences` as for the phrase scorer. Positioned on the first
  // matching document.
  [[nodiscard]] static PhrasePrefixScorer new_scorer(
      std::vector<std::pair<std::size_t, postings::SegmentPostings>> term_postings,
      std::optional<scoring::Bm25Weight> similarity_weight, fieldnorm::FieldNormReader fieldnorm_reader,
      std::vector<postings::SegmentPostings> suffixes, std::size_t suffix_pos,
      std::span<const std::size_t> first_occurrences = {});

  DocId advance() override;
  DocId seek(DocId target) override;
  docset::SeekDangerResult seek_danger(DocId target) override;
  [[nodiscard]] DocId doc() const override;
  [[nodiscard]] std::uint32_t size_hint() const override;
  [[nodiscard]] std::uint64_t cost() const override { return size_hint(); }
  [[nodiscard]] Score score() override;

  // Whether the current document holds a phrase end followed by an
  // expansion; sets `phrase_count`.
  bool matches_prefix();
  [[nodiscard]] std::uint32_t phrase_count() const noexcept { return phrase_count_; }
  [[nodiscard]] std::uint32_t suffix_offset() const noexcept { return suffix_offset_; }
  [[nodiscard]] bool is_single_prefix() const noexcept { return std::holds_alternative<SinglePrefix>(phrase_scorer_); }

 private:
  struct SinglePrefix {
    std::uint32_t position_offset;
    postings::SegmentPostings postings;
    std::vector<std::uint32_t> positions;
  };
  using PhraseKind = std::variant<SinglePrefix, PhraseScorer>;

  PhrasePrefixScorer(PhraseKind phrase_scorer, std::vector<postings::SegmentPostings> suffixes,
                     std::uint32_t suffix_offset);

  DocId advance_phrase();
  DocId seek_phrase(DocId target);
  const std::vector<std::uint32_t>& phrase_ends();

  PhraseKind phrase_scorer_;
  std::vector<postings::SegmentPostings> suffixes_;
  std::uint32_t suffix_offset_;
  std::uint32_t phrase_count_ = 0;
  std::vector<std::uint32_t> suffix_position_buffer_;
};

}  // namespace tessary::query
