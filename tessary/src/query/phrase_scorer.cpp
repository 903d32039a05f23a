#include "tessary/src/query/phrase_scorer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>

#include "src/common/invariant.h"
#include "tessary/src/docset/size_estimates.h"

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
                                           std::size_t position_offset,
                                           std::span<const std::size_t> first_occurrences) {
  std::size_t max_offset = 0;
  for (const auto& [offset, postings] : term_postings) max_offset = std::max(max_offset, offset);
  max_offset += position_offset;
  const std::size_t num_terms = term_postings.size();
  quorvex::check_invariant(num_terms >= 2, "assertion failed: num_docsets >= 2");
  // The terms in the order an intersection of all of them would hold them:
  // by cost, stable. Repeats of a term have its cost and come after it.
  std::vector<std::size_t> order(num_terms);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return term_postings[a].second.cost() < term_postings[b].second.cost();
  });
  std::vector<std::uint32_t> hints;
  hints.reserve(num_terms);
  for (const std::size_t i : order) hints.push_back(term_postings[i].second.size_hint());
  const std::uint32_t num_docs = fieldnorm_reader.num_docs();
  const std::uint32_t size_hint = docset::estimate_intersection(hints, num_docs);

  constexpr std::size_t NONE = SIZE_MAX;
  std::vector<std::size_t> docset_of(num_terms, NONE);
  std::vector<PostingsWithOffset> docsets;
  std::vector<Member> members;
  members.reserve(num_terms);
  for (const std::size_t i : order) {
    std::size_t first = first_occurrences.empty() ? i : first_occurrences[i];
    // A phrase of one repeated word still intersects two cursors.
    if (docsets.size() == 1 && members.size() == 1 && docset_of[first] == 0) first = i;
    if (docset_of[first] == NONE) {
      docset_of[first] = docsets.size();
      // Positions are read unshifted and shifted per term (below).
      docsets.emplace_back(std::move(term_postings[first].second), 0);
    }
    // Positions are u32 and wrap like them.
    members.push_back(Member{docset_of[first], static_cast<std::uint32_t>(max_offset - term_postings[i].first)});
  }
  PhraseScorer scorer(TermIntersection(std::move(docsets), num_docs), std::move(members), size_hint,
                      std::move(fieldnorm_reader), std::move(similarity_weight), slop);
  if (scorer.doc() != TERMINATED && !scorer.phrase_match()) scorer.advance();
  return scorer;
}

PhraseScorer::PhraseScorer(TermIntersection intersection, std::vector<Member> members, std::uint32_t size_hint,
                           fieldnorm::FieldNormReader fieldnorm_reader, std::optional<scoring::Bm25Weight> similarity_weight,
                           std::uint32_t slop)
    : intersection_docset_(std::move(intersection)), members_(std::move(members)), num_terms_(members_.size()),
      size_hint_(size_hint), fieldnorm_reader_(std::move(fieldnorm_reader)),
      similarity_weight_opt_(std::move(similarity_weight)), slop_(slop) {
  std::size_t distinct = 0;
  for (const Member& member : members_) distinct = std::max(distinct, member.docset + 1);
  raw_positions_.resize(distinct);
  raw_doc_.assign(distinct, TERMINATED);
  for (auto* buffer : {&left_positions_, &right_positions_, &left_slops_, &positions_buffer_, &slops_buffer_}) {
    buffer->reserve(BUFFER_CAPACITY);
  }
}

void PhraseScorer::positions(std::size_t i, std::vector<std::uint32_t>& output) {
  const Member& member = members_[i];
  std::vector<std::uint32_t>& raw = raw_positions_[member.docset];
  const DocId doc = intersection_docset_.doc();
  if (raw_doc_[member.docset] != doc) {
    docset(member.docset).positions(raw);
    raw_doc_[member.docset] = doc;
  }
  output.resize(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) output[k] = raw[k] + member.shift;
}

DocId PhraseScorer::give_up() {
  if (gave_up_flag_) gave_up_flag_->store(true, std::memory_order_relaxed);
  return intersection_docset_.seek(TERMINATED);
}

DocId PhraseScorer::advance() {
  while (!too_costly_) {
    const DocId doc = intersection_docset_.advance();
    if (doc == TERMINATED || phrase_match()) return doc;
  }
  return give_up();
}

DocId PhraseScorer::seek(DocId target) {
  const DocId doc = intersection_docset_.seek(target);
  if (doc == TERMINATED || phrase_match()) return doc;
  return advance();
}

docset::SeekDangerResult PhraseScorer::seek_danger(DocId target) {
  if (target >= TERMINATED) return docset::SeekDangerResult::seek_lower_bound(target);
  // A repeated term would land where its first occurrence did.
  for (std::size_t d = 0; d < raw_positions_.size(); ++d) {
    const DocId doc = docset(d).seek(target);
    if (doc != target) return docset::SeekDangerResult::seek_lower_bound(doc);
  }
  if (phrase_match()) return docset::SeekDangerResult::found();
  if (too_costly_) return docset::SeekDangerResult::seek_lower_bound(give_up());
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
    } while (doc != TERMINATED && !((!prunable || may_score_above(threshold)) && phrase_match()) && !too_costly_);
    if (too_costly_) doc = give_up();
  }
}

bool PhraseScorer::may_score_above(Score threshold) {
  // Every merge that ends a match counts at most one occurrence per
  // position of its right list, the last term's; with two terms, or without
  // slop, also at most one per position of every other term (the carrying
  // merge may leave more candidates than the terms before had positions).
  const auto term_freq = [&](std::size_t i) { return docset(members_[i].docset).postings().term_freq(); };
  std::uint32_t most = term_freq(num_terms_ - 1);
  if (slop_ == 0 || num_terms_ == 2) {
    for (std::size_t i = 0; i + 1 < num_terms_; ++i) most = std::min(most, term_freq(i));
  }
  const DocId doc = intersection_docset_.doc();
  const std::uint8_t fieldnorm_id = doc < fieldnorm_reader_.num_docs() ? fieldnorm_reader_.fieldnorm_id(doc) : 0;
  const Score bound = similarity_weight_opt_->score(fieldnorm_id, most) * ROUNDING_MARGIN;
  // A NaN bound prunes nothing.
  return !(bound <= threshold && bound >= std::numeric_limits<float>::min());
}

std::uint32_t PhraseScorer::size_hint() const { return static_cast<std::uint32_t>(size_hint_ / (10 * num_terms_)); }

std::uint64_t PhraseScorer::cost() const { return std::uint64_t{size_hint_} * 10 * num_terms_; }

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
  positions(0, left_positions_);
  if (slop_ > 0) left_slops_.clear();
  const std::size_t end_term = num_terms_ > 1 ? num_terms_ - 1 : 1;
  for (std::size_t i = 1; i < end_term; ++i) {
    positions(i, right_positions_);
    if (slop_ > 0 && num_terms_ > 2) {
      carried_ += left_positions_.size() + right_positions_.size();
      if (carried_ > MAX_CARRIED_POSITIONS ||
          !carry_slop_within(left_positions_, left_slops_, right_positions_, slop_, MAX_CARRIED_POSITIONS - carried_,
                             positions_buffer_, slops_buffer_)) {
        too_costly_ = true;
        return false;
      }
      carried_ += left_positions_.size();
    } else if (slop_ > 0) {
      intersection_count_with_slop(left_positions_, right_positions_, slop_, true);
    } else {
      intersection(left_positions_, right_positions_);
    }
    if (left_positions_.empty()) return false;
  }
  positions(num_terms_ - 1, right_positions_);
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
    carried_ += left_positions_.size() + right_positions_.size();
    if (carried_ > MAX_CARRIED_POSITIONS) {
      too_costly_ = true;
      return 0;
    }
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
