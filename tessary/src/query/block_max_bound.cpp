/*
 * Picks one correction mode per segment at construction, then applies it to each stored pair. The
 * costly part, comparing the two length tables entry by entry, runs once and leaves a single ratio
 * behind. Wherever a pair cannot be turned into a bound, the result falls back to the weight's
 * max_score.
 */
#include "tessary/src/query/block_max_bound.h"

#include <cmath>
#include <limits>

namespace tessary::query {
namespace {

// Relative slack covering the f32 roundings between a real factor and the
// computed one (a few units of 2^-24 each).
constexpr double SLACK = 1e-6;

[[nodiscard]] bool usable_average(float average) noexcept { return std::isfinite(average) && average > 0.0f; }

}  // namespace

BlockMaxBound::BlockMaxBound(const scoring::Bm25Weight& weight, float segment_average) {
  const float search_average = weight.average_fieldnorm();
  if (segment_average == search_average) return;
  if (!usable_average(segment_average) || !usable_average(search_average)) {
    mode_ = Mode::Loosest;
    return;
  }
  // Weight 1.0 is enough, since only the length table and tf_factor are used.
  segment_ = scoring::Bm25Weight::new_without_explain(1.0f, segment_average);
  const scoring::Bm25Weight::Cache& search_cache = *weight.cache();
  const scoring::Bm25Weight::Cache& segment_cache = *segment_->cache();
  if (search_average < segment_average) {
    mode_ = Mode::SegmentFactor;
    return;
  }
  double rho = 1.0;
  for (std::size_t id = 0; id < search_cache.size(); ++id) {
    const double ratio = static_cast<double>(search_cache[id]) / static_cast<double>(segment_cache[id]);
    // Written as a negation so that NaN, as from 0 / 0, is caught too.
    if (!(ratio > 0.0) || !std::isfinite(ratio)) {
      mode_ = Mode::Loosest;
      return;
    }
    if (ratio < rho) rho = ratio;
  }
  mode_ = Mode::Stretched;
  // A smaller ratio shrinks the divisor in pair_bound, so the slack can only loosen the bound.
  rho_ = rho * (1.0 - SLACK);
}

float BlockMaxBound::pair_bound(const scoring::Bm25Weight& weight, std::uint8_t fieldnorm_id,
                                std::uint32_t term_freq) const noexcept {
  const float w = weight.weight();
  // The pair holds the largest factor, not the smallest a negative weight
  // would need.
  if (!(w >= 0.0f)) return weight.max_score();
  switch (mode_) {
    case Mode::Exact:
      return weight.score(fieldnorm_id, term_freq);
    case Mode::SegmentFactor:
      return w * segment_->tf_factor(fieldnorm_id, term_freq);
    case Mode::Stretched: {
      const double factor = static_cast<double>(segment_->tf_factor(fieldnorm_id, term_freq)) * (1.0 + SLACK);
      // At 1 or above, 1 - factor is no longer positive and the formula stops bounding anything.
      if (!(factor < 1.0)) return weight.max_score();
      // With factor 0.5 and ratio 0.5 this is 0.5 / 0.75, about 0.667.
      const double stretched = factor / (factor + rho_ * (1.0 - factor));
      const double bound = static_cast<double>(w) * stretched * (1.0 + SLACK);
      float rounded = static_cast<float>(bound);
      // The cast rounds to nearest and may land below the bound, so step up one float.
      if (static_cast<double>(rounded) < bound) rounded = std::nextafter(rounded, std::numeric_limits<float>::infinity());
      // Frequency factors do not exceed 1, so slack beyond the weight is cut off.
      return rounded < w ? rounded : w;
    }
    case Mode::Loosest:
      break;
  }
  return weight.max_score();
}

}  // namespace tessary::query
