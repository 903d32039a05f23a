/*
 * Walks the documents matched by the phrase part and keeps those where an expansion stands at a
 * phrase end. advance() and seek() move the phrase part first, then matches_prefix() compares
 * phrase_ends() with each expansion's shifted positions and stores the count. Both sides are
 * shifted to a common position, so adjacency becomes equality. The cached positions of a single
 * term are valid for one document and are cleared by each move.
 */
#include "tessary/src/query/phrase_prefix_scorer.h"

#include <algorithm>
#include <type_traits>

#include "src/common/invariant.h"
#include "tessary/src/query/position_merges.h"

namespace tessary::query {

PhrasePrefixScorer PhrasePrefixScorer::new_scorer(
    std::vector<std::pair<std::size_t, postings::SegmentPostings>> term_postings,
    std::optional<scoring::Bm25Weight> similarity_weight, fieldnorm::FieldNormReader fieldnorm_reader,
    std::vector<postings::SegmentPostings> suffixes, std::size_t suffix_pos,
    std::span<const std::size_t> first_occurrences) {
  quorvex::check_invariant(!term_postings.empty(), "PhrasePrefixScorer must have at least two terms");
  std::size_t max_offset = suffix_pos;
  for (const auto& [offset, postings] : term_postings) max_offset = std::max(max_offset, offset);
  // Offsets are positions, u32 like them.
  const auto suffix_offset = static_cast<std::uint32_t>(max_offset - suffix_pos);
  PhraseKind phrase = [&]() -> PhraseKind {
    if (term_postings.size() == 1) {
      auto& [offset, postings] = term_postings.front();
      // A term at offset 0 with the prefix at 2 gets shift 2: found at position 5, it ends at 7,
      // where an expansion must stand.
      return SinglePrefix{static_cast<std::uint32_t>(suffix_pos - offset), std::move(postings), {}};
    }
    // The 1 puts phrase ends just past the last term: offsets 0 and 1 found at 5 and 6 are shifted
    // by 2 and 1, both to 7.
    return PhraseScorer::new_with_offset(std::move(term_postings), std::move(similarity_weight),
                                         std::move(fieldnorm_reader), 0, 1, first_occurrences);
  }();
  PhrasePrefixScorer scorer(std::move(phrase), std::move(suffixes), suffix_offset);
  // The phrase part may start on a document without an expansion, so the scorer moves on until
  // doc() is a match or TERMINATED.
  if (scorer.doc() != TERMINATED && !scorer.matches_prefix()) scorer.advance();
  return scorer;
}

PhrasePrefixScorer::PhrasePrefixScorer(PhraseKind phrase_scorer, std::vector<postings::SegmentPostings> suffixes,
                                       std::uint32_t suffix_offset)
    : phrase_scorer_(std::move(phrase_scorer)), suffixes_(std::move(suffixes)), suffix_offset_(suffix_offset) {
  if (auto* single = std::get_if<SinglePrefix>(&phrase_scorer_)) single->positions.reserve(100);
  suffix_position_buffer_.reserve(100);
}

DocId PhrasePrefixScorer::doc() const {
  return std::visit(
      [](const auto& phrase) -> DocId {
        if constexpr (std::is_same_v<std::decay_t<decltype(phrase)>, SinglePrefix>) {
          return phrase.postings.doc();
        } else {
          return phrase.doc();
        }
      },
      phrase_scorer_);
}

DocId PhrasePrefixScorer::advance_phrase() {
  if (auto* single = std::get_if<SinglePrefix>(&phrase_scorer_)) {
    single->positions.clear();
    return single->postings.advance();
  }
  return std::get<PhraseScorer>(phrase_scorer_).advance();
}

DocId PhrasePrefixScorer::seek_phrase(DocId target) {
  if (auto* single = std::get_if<SinglePrefix>(&phrase_scorer_)) {
    single->positions.clear();
    return single->postings.seek(target);
  }
  return std::get<PhraseScorer>(phrase_scorer_).seek(target);
}

const std::vector<std::uint32_t>& PhrasePrefixScorer::phrase_ends() {
  if (auto* single = std::get_if<SinglePrefix>(&phrase_scorer_)) {
    if (single->positions.empty()) single->postings.positions_with_offset(single->position_offset, single->positions);
    return single->positions;
  }
  return std::get<PhraseScorer>(phrase_scorer_).get_intersection();
}

bool PhrasePrefixScorer::matches_prefix() {
  const DocId current = doc();
  const std::vector<std::uint32_t>& ends = phrase_ends();
  std::uint32_t count = 0;
  for (postings::SegmentPostings& suffix : suffixes_) {
    // An earlier seek may have overshot to a later document; cursors can't go back, so this
    // expansion is absent here.
    if (suffix.doc() > current) continue;
    if (suffix.seek(current) != current) continue;
    suffix.positions_with_offset(suffix_offset_, suffix_position_buffer_);
    // Ends {3, 7} with one expansion at {3} and another at {7, 9} add up to 2. With no suffixes
    // the count stays 0 and nothing matches.
    count += intersection_count(ends, suffix_position_buffer_);
  }
  phrase_count_ = count;
  return count != 0;
}

DocId PhrasePrefixScorer::advance() {
  while (true) {
    const DocId doc = advance_phrase();
    if (doc == TERMINATED || matches_prefix()) return doc;
  }
}

DocId PhrasePrefixScorer::seek(DocId target) {
  const DocId doc = seek_phrase(target);
  if (doc == TERMINATED || matches_prefix()) return doc;
  return advance();
}

// Tests only the target. On a miss the phrase part may rest on a document whose expansions were
// not checked, so a later call that finds it already on the target still runs matches_prefix().
docset::SeekDangerResult PhrasePrefixScorer::seek_danger(DocId target) {
  if (target >= TERMINATED) return docset::SeekDangerResult::seek_lower_bound(target);
  DocId doc = this->doc();
  if (doc < target) doc = seek_phrase(target);
  if (doc != target) return docset::SeekDangerResult::seek_lower_bound(doc);
  if (matches_prefix()) return docset::SeekDangerResult::found();
  return docset::SeekDangerResult::seek_lower_bound(target + 1);
}

std::uint32_t PhrasePrefixScorer::size_hint() const {
  if (const auto* single = std::get_if<SinglePrefix>(&phrase_scorer_)) return single->postings.size_hint();
  return std::get<PhraseScorer>(phrase_scorer_).size_hint();
}

Score PhrasePrefixScorer::score() {
  // phrase_ends() filled the positions while matching, so they are non-empty on a match.
  if (auto* single = std::get_if<SinglePrefix>(&phrase_scorer_)) return single->positions.empty() ? 0.0f : 1.0f;
  return std::get<PhraseScorer>(phrase_scorer_).score();
}

}  // namespace tessary::query
