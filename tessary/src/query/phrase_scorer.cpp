#include "tessary/src/query/phrase_scorer.h"

#include <algorithm>
#include <limits>

#include "tessary/src/query/position_merges.h"

namespace tessary::query {
namespace {

constexpr std::size_t BUFFER_CAPACITY = 100;

// A score at a lower frequency is below the score at a higher one times
// this: each of the three roundings of a score is within 2^-24 of its exact
// value, which grows with the frequency. Relative bounds hold for normal
// numbers only: a smaller bound prunes nothing.
constexpr float ROUNDING_MARGIN = 1.0f + 0x1p-20f;

}  // namespace

PhraseScorer PhraseScorer::new_with_offset(std::vector<std::pair<std::size_t, postings::SegmentPostings>> term_postings,
                                           std::optional<scoring::Bm25Weight> similarity_weight,
                                           fieldnorm::FieldNormReader fieldnorm_reader, std::uint32_t slop,
                                           std::size_t position_offset) {
  std::size_t max_offset = 0;
  for (const auto& [offset, postings] : term_postings) max_offset = std::max(max_offset, offset);
  max_offset += position_offset;
  const std::size_t num_terms = term_postings.size();
  std::vector<PostingsWithOffset> docsets;
  docsets.reserve(num_terms);
  for (auto& [offset, postings] : term_postings) {
    // Positions are u32 and wrap like them.
    docsets.emplace_back(std::move(postings), static_cast<std::uint32_t>(max_offset - offset));
  }
  const std::uint32_t num_docs = fieldnorm_reader.num_docs();
  PhraseScorer scorer(TermIntersection(std::move(docsets), num_docs), num_terms, std::move(fieldnorm_reader),
                      std::move(similarity_weight), slop);
  if (scorer.doc() != TERMINATED && !scorer.phrase_match()) scorer.advance();
  return scorer;
}

PhraseScorer::PhraseScorer(TermIntersection intersection, std::size_t num_terms,
                           fieldnorm::FieldNormReader fieldnorm_reader,
                           std::optional<scoring::Bm25Weight> similarity_weight, std::uint32_t slop)
    : intersection_docset_(std::move(intersection)),
      num_terms_(num_terms),
      fieldnorm_reader_(std::move(fieldnorm_reader)),
      similarity_weight_opt_(std::move(similarity_weight)),
      slop_(slop) {
  for (auto* buffer : {&left_positions_, &right_positions_, &left_slops_, &positions_buffer_, &slops_buffer_}) {
    buffer->reserve(BUFFER_CAPACITY);
  }
}

DocId PhraseScorer::advance() {
  while (true) {
    const DocId doc = intersection_docset_.advance();
    if (doc == TERMINATED || phrase_match()) return doc;
  }
}

DocId PhraseScorer::seek(DocId target) {
  const DocId doc = intersection_docset_.seek(target);
  if (doc == TERMINATED || phrase_match()) return doc;
  return advance();
}

docset::SeekDangerResult PhraseScorer::seek_danger(DocId target) {
  if (target >= TERMINATED) return docset::SeekDangerResult::seek_lower_bound(target);
  for (std::size_t i = 0; i < num_terms_; ++i) {
    const DocId doc = term(i).seek(target);
    if (doc != target) return docset::SeekDangerResult::seek_lower_bound(doc);
  }
  if (phrase_match()) return docset::SeekDangerResult::found();
  return docset::SeekDangerResult::seek_lower_bound(target + 1);
}

void PhraseScorer::for_each_pruning(Score threshold, absl::FunctionRef<Score(DocId, Score)> callback) {
  // Only a positive weight makes the score grow with the phrase count.
  const bool prunable = similarity_weight_opt_ && similarity_weight_opt_->weight() > 0.0f;
  DocId doc = this->doc();
  while (doc != TERMINATED) {
    const Score score = this->score();
    if (score > threshold) threshold = callback(doc, score);
    do {
      doc = intersection_docset_.advance();
    } while (doc != TERMINATED && !((!prunable || may_score_above(threshold)) && phrase_match()));
  }
}

bool PhraseScorer::may_score_above(Score threshold) {
  // Every merge that ends a match counts at most one occurrence per
  // position of its right list, the last term's; with two terms, or without
  // slop, also at most one per position of every other term (the carrying
  // merge may leave more candidates than the terms before had positions).
  std::uint32_t most = term(num_terms_ - 1).postings().term_freq();
  if (slop_ == 0 || num_terms_ == 2) {
    for (std::size_t i = 0; i + 1 < num_terms_; ++i) most = std::min(most, term(i).postings().term_freq());
  }
  const DocId doc = intersection_docset_.doc();
  const std::uint8_t fieldnorm_id = doc < fieldnorm_reader_.num_docs() ? fieldnorm_reader_.fieldnorm_id(doc) : 0;
  const Score bound = similarity_weight_opt_->score(fieldnorm_id, most) * ROUNDING_MARGIN;
  // A NaN bound prunes nothing.
  return !(bound <= threshold && bound >= std::numeric_limits<float>::min());
}

std::uint32_t PhraseScorer::size_hint() const {
  return static_cast<std::uint32_t>(intersection_docset_.size_hint() / (10 * num_terms_));
}

std::uint64_t PhraseScorer::cost() const {
  return std::uint64_t{intersection_docset_.size_hint()} * 10 * num_terms_;
}

Score PhraseScorer::score() {
  if (!similarity_weight_opt_) return 1.0f;
  const DocId doc = intersection_docset_.doc();
  // Only damaged postings name a document beyond the norms.
  const std::uint8_t fieldnorm_id = doc < fieldnorm_reader_.num_docs() ? fieldnorm_reader_.fieldnorm_id(doc) : 0;
  return similarity_weight_opt_->score(fieldnorm_id, phrase_count_);
}

const std::vector<std::uint32_t>& PhraseScorer::get_intersection() {
  intersection(left_positions_, right_positions_);
  return left_positions_;
}

bool PhraseScorer::compute_phrase_match() {
  term(0).positions(left_positions_);
  if (slop_ > 0) left_slops_.clear();
  const std::size_t end_term = num_terms_ > 1 ? num_terms_ - 1 : 1;
  for (std::size_t i = 1; i < end_term; ++i) {
    term(i).positions(right_positions_);
    if (slop_ > 0 && num_terms_ > 2) {
      intersection_count_with_carrying_slop(left_positions_, left_slops_, right_positions_, slop_, true,
                                            positions_buffer_, slops_buffer_);
    } else if (slop_ > 0) {
      intersection_count_with_slop(left_positions_, right_positions_, slop_, true);
    } else {
      intersection(left_positions_, right_positions_);
    }
    if (left_positions_.empty()) return false;
  }
  term(num_terms_ - 1).positions(right_positions_);
  return true;
}

bool PhraseScorer::phrase_exists() {
  if (!compute_phrase_match()) return false;
  if (slop_ > 0) return intersection_exists_with_slop(left_positions_, right_positions_, slop_);
  return intersection_exists(left_positions_, right_positions_);
}

std::uint32_t PhraseScorer::compute_phrase_count() {
  if (!compute_phrase_match()) return 0;
  if (slop_ > 0 && num_terms_ > 2) {
    return intersection_count_with_carrying_slop(left_positions_, left_slops_, right_positions_, slop_, false,
                                                 positions_buffer_, slops_buffer_);
  }
  if (slop_ > 0) return intersection_count_with_slop(left_positions_, right_positions_, slop_, false);
  return intersection_count(left_positions_, right_positions_);
}

bool PhraseScorer::phrase_match() {
  if (similarity_weight_opt_) {
    phrase_count_ = compute_phrase_count();
    return phrase_count_ != 0;
  }
  return phrase_exists();
}

}  // namespace tessary::query
