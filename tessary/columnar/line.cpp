/*
 * Fits a fixed-point line to a run of values and stores its slope and intercept as VInts. Training
 * takes the slope from the two end points, evaluates that slope with intercept 0, and then picks
 * the intercept that leaves every value on or above the line.
 */
#include "tessary/columnar/line.h"

#include "tessary/common/vint.h"

namespace tessary::columnar {

namespace {
constexpr std::uint64_t HALF_RANGE = std::uint64_t{1} << 63;
constexpr std::uint64_t SLOPE_LIMIT = std::uint64_t{1} << 32;
}  // namespace

std::uint64_t compute_slope(std::uint64_t first, std::uint64_t last, std::uint64_t num_steps) noexcept {
  const std::uint64_t dy = last - first;
  const bool rising = dy <= HALF_RANGE;
  const std::uint64_t abs = rising ? dy : first - last;
  // The limit also keeps abs << 32 below from overflowing.
  if (abs >= SLOPE_LIMIT) return 0;
  const std::uint64_t abs_slope = (abs << 32) / num_steps;
  // The complement equals -abs_slope - 1, slightly steeper than the exact slope. For 10, 8, 6, 4
  // it is -(2 * 2^32) - 1, so eval(1) drops by 3 rather than 2 and the residuals are 0, 1, 1, 1.
  return rising ? abs_slope : ~abs_slope;
}

Line Line::train(std::span<const std::uint64_t> values) noexcept {
  std::uint64_t max_residual = 0;
  return train(values, max_residual);
}

Line Line::train(std::span<const std::uint64_t> values, std::uint64_t& max_residual) noexcept {
  if (values.size() <= 1) {
    // Above a zero line the residual is the value itself. Returning here also keeps compute_slope
    // from dividing by 0 steps.
    max_residual = values.empty() ? 0 : values[0];
    return Line{};
  }
  const std::uint64_t first = values.front();
  Line line{compute_slope(first, values.back(), values.size() - 1), 0};
  // Keys measure each candidate intercept from a point 2^32 - 1 below the
  // first value, so that candidates a little below the first value still
  // compare as smaller than it rather than wrapping to the top.
  const std::uint64_t heuristic_shift = first - (SLOPE_LIMIT - 1);
  std::uint64_t best_key = ~std::uint64_t{0};
  std::uint64_t worst_key = 0;
  std::uint64_t best_candidate = first;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::uint64_t candidate = values[k] - line.eval(static_cast<std::uint32_t>(k));
    const std::uint64_t key = candidate - heuristic_shift;
    if (key < best_key) {
      best_key = key;
      best_candidate = candidate;
    }
    worst_key = key > worst_key ? key : worst_key;
  }
  line.intercept = best_candidate;
  max_residual = worst_key - best_key;
  return line;
}

IoResult<void> Line::serialize(Write& writer) const {
  std::vector<std::uint8_t> bytes;
  serialize_into_vec(bytes);
  return writer.write_all(bytes);
}

void Line::serialize_into_vec(std::vector<std::uint8_t>& out) const {
  vint_serialize_into_vec(slope, out);
  vint_serialize_into_vec(intercept, out);
}

IoResult<Line> Line::deserialize(std::span<const std::uint8_t>& reader) {
  Line line;
  ASSIGN_OR_RETURN(line.slope, VInt::deserialize_u64(reader));
  ASSIGN_OR_RETURN(line.intercept, VInt::deserialize_u64(reader));
  return line;
}

// Must agree with serialize_into_vec, because the linear codec adds it to its size estimate.
std::uint64_t Line::num_bytes() const noexcept { return vint_encoded_len(slope) + vint_encoded_len(intercept); }

}  // namespace tessary::columnar
