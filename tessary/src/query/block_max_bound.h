// Turns a block's stored block-max pair into a bound of its scores under a
// search's BM25 weight.
//
// The writer picked the pair as the block's document with the largest
// frequency factor t / (t + c_s[id]), c_s the length table of the
// segment's own average length. A search over several segments scores with
// the average of them all, table c_q, under which another document of the
// block may rank first. So:
// - same average (a search over this segment alone): the tables are the
//   same bits and the pair's score is the block's largest score, exactly;
// - search average below the segment's: c_q[id] >= c_s[id] for every id
//   (each f32 step of the table is monotone in the average), so every
//   factor shrinks and the pair's factor under c_s, times the weight,
//   bounds the block exactly in f32;
// - search average above the segment's: a document with factor at most F
//   under c_s has t <= F c_s / (1 - F), hence a factor at most
//   F / (F + (1 - F) rho) under c_q, rho the smallest c_q[id] / c_s[id].
//   That is computed in f64 with a relative margin of 1e-6 on the factor
//   and on the product (far above the few f32 roundings of a score) and
//   rounded up to f32.
// A negative or NaN weight, or an average that is not a positive finite
// number, gives the weight's `max_score` (the pair says nothing then).
// Segments written with the older pair (smallest id, largest frequency,
// possibly from different documents) get a true bound as well: that pair's
// factor is at least every document's under any table.
//
// Immutable after construction; copies share the segment's table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "tessary/src/scoring/bm25.h"

namespace tessary::query {

class BlockMaxBound {
 public:
  // No correction: the pairs are scored as they are (tests and tools that
  // build their weight from the segment's own statistics).
  BlockMaxBound() = default;
  // `segment_average` is the average field length the segment's writer
  // chose its pairs with: the field's tokens over its field norms'
  // documents, in f32.
  BlockMaxBound(const scoring::Bm25Weight& weight, float segment_average);

  [[nodiscard]] float pair_bound(const scoring::Bm25Weight& weight, std::uint8_t fieldnorm_id,
                                 std::uint32_t term_freq) const noexcept;

 private:
  enum class Mode : std::uint8_t { Exact, SegmentFactor, Stretched, Loosest };

  Mode mode_ = Mode::Exact;
  std::optional<scoring::Bm25Weight> segment_;
  double rho_ = 1.0;
};

// The weight `BlockSegmentPostings::block_max_score` reads: exact scores for
// the decoded tail, `pair_bound` for the stored pairs.
struct BlockBoundWeight {
  const scoring::Bm25Weight& weight;
  const BlockMaxBound& bound;

  [[nodiscard]] float score(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const noexcept {
    return weight.score(fieldnorm_id, term_freq);
  }
  [[nodiscard]] float max_score() const noexcept { return weight.max_score(); }
  [[nodiscard]] float pair_bound(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const noexcept {
    return bound.pair_bound(weight, fieldnorm_id, term_freq);
  }
};

}  // namespace tessary::query
