#include "src/vector/store/coded_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "src/compression/scalar.h"
#include "src/vector/store/coded_dot.h"

namespace quorvex::store {

namespace {

// Values beyond this magnitude could overflow a float sum of squares over
// 65,535 dimensions, where the exact kernels would report infinity and the
// bounds would no longer rank the rows as the kernels do.
constexpr double MAX_MAGNITUDE = 1e15;
constexpr double CODE_MAX = 255.0;
// The exact kernels sum in float: a distance they report lies within this
// fraction (per dimension) of the true one, with room to spare. The bounds
// themselves are computed in double: an absolute slack per dimension, a
// multiple of the largest magnitude involved far above double rounding,
// covers them, and the bottom of the float range.
constexpr double ROUNDING_PER_DIMENSION = 0x1p-22;
constexpr double SLACK_PER_MAGNITUDE = 1e-12;
constexpr double ABSOLUTE_SLACK = 1e-18;

// Rows whose dot products are computed in one call before their bounds.
constexpr std::size_t DOT_BLOCK = 256;

std::uint8_t code_of(double value, double offset, double scale) {
  const double c = std::nearbyint((value - offset) / scale);
  return static_cast<std::uint8_t>(std::clamp(c, 0.0, CODE_MAX));
}

// The residual's square root rounded up to a float, so it never understates.
float rounded_up(double squared) {
  const double root = std::sqrt(squared);
  const auto f = static_cast<float>(root);
  return static_cast<double>(f) >= root ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

}  // namespace

std::optional<CodedRows> CodedRows::build(const RecordStore& records, std::uint32_t dimensions,
                                          std::span<const std::uint32_t> slots) {
  CodedRows out;
  out.dimensions_ = dimensions;
  bool usable = dimensions > 0 && dimensions <= compression::SQ8_MAX_DIMENSIONS;
  records.with_vectors_by_slots(
      slots, [&](std::span<const std::uint32_t> gathered,
                 std::span<const std::span<const float>> vectors) {
        if (!usable) return;
        double low = std::numeric_limits<double>::infinity();
        double high = -low;
        for (std::size_t i = 0; i < gathered.size(); ++i) {
          if (vectors[i].size() != dimensions) continue;
          for (const float v : vectors[i]) {
            low = std::min(low, static_cast<double>(v));
            high = std::max(high, static_cast<double>(v));
          }
        }
        // NaN fails both tests, so a non-finite value refuses the block too.
        if (!(low >= -MAX_MAGNITUDE && high <= MAX_MAGNITUDE) || !(high > low)) {
          usable = false;
          return;
        }
        out.offset_ = low;
        out.scale_ = (high - low) / CODE_MAX;
        out.slots_.reserve(gathered.size());
        out.codes_.reserve(gathered.size() * dimensions);
        for (std::size_t i = 0; i < gathered.size(); ++i) {
          if (vectors[i].size() != dimensions) continue;
          std::uint32_t norm = 0;
          double residual = 0.0;
          for (const float v : vectors[i]) {
            const std::uint8_t c = code_of(v, out.offset_, out.scale_);
            out.codes_.push_back(c);
            norm += std::uint32_t{c} * c;
            const double diff = static_cast<double>(v) - (out.offset_ + out.scale_ * c);
            residual += diff * diff;
          }
          out.slots_.push_back(gathered[i]);
          out.code_norms_.push_back(norm);
          out.residuals_.push_back(rounded_up(residual));
        }
      });
  if (!usable) return std::nullopt;
  return out;
}

Candidates CodedRows::scan(const RecordStore& records, std::span<const float> query,
                           std::size_t k) const {
  const std::size_t n = slots_.size();
  if (k == 0 || n == 0) return {};
  const bool in_range = std::all_of(query.begin(), query.end(), [](float v) {
    return std::abs(static_cast<double>(v)) <= MAX_MAGNITUDE;  // false for NaN
  });
  if (n <= k || !in_range || query.size() != dimensions_) {
    return exact_scan_slots(records, query, k, Metric::L2, slots_);
  }
  std::vector<std::uint8_t> query_codes(dimensions_);
  std::int64_t query_norm = 0;
  double query_residual = 0.0;
  for (std::size_t i = 0; i < dimensions_; ++i) {
    const std::uint8_t c = code_of(query[i], offset_, scale_);
    query_codes[i] = c;
    query_norm += std::int64_t{c} * c;
    const double diff = static_cast<double>(query[i]) - (offset_ + scale_ * c);
    query_residual += diff * diff;
  }
  const double query_slack = std::sqrt(query_residual);
  const double rounding = ROUNDING_PER_DIMENSION * static_cast<double>(dimensions_ + 4);
  double magnitude = std::max(std::abs(offset_), std::abs(offset_ + CODE_MAX * scale_));
  for (const float v : query) magnitude = std::max(magnitude, std::abs(static_cast<double>(v)));
  const double absolute =
      SLACK_PER_MAGNITUDE * magnitude * static_cast<double>(dimensions_ + 4) + ABSOLUTE_SLACK;

  const detail::CodedDotsFn dots = detail::coded_dots();
  // Pass 1: each row's coded distance, and the k smallest upper bounds in a
  // max-heap; most rows are turned away by one comparison with its top.
  std::vector<double> coded(n);
  std::vector<double> smallest_upper;
  smallest_upper.reserve(k);
  std::array<std::uint32_t, DOT_BLOCK> cross{};
  for (std::size_t start = 0; start < n; start += DOT_BLOCK) {
    const std::size_t count = std::min(DOT_BLOCK, n - start);
    dots(query_codes.data(), codes_.data() + start * dimensions_, dimensions_, count, cross.data());
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t i = start + j;
      // Σ (q − x)² over the codes, exact: at most 65,535 · 255².
      const std::int64_t coded_sq =
          query_norm + std::int64_t{code_norms_[i]} - 2 * std::int64_t{cross[j]};
      coded[i] = scale_ * std::sqrt(static_cast<double>(std::max<std::int64_t>(coded_sq, 0)));
      const double upper =
          (coded[i] + static_cast<double>(residuals_[i]) + query_slack) * (1.0 + rounding) + absolute;
      if (smallest_upper.size() < k) {
        smallest_upper.push_back(upper);
        std::push_heap(smallest_upper.begin(), smallest_upper.end());
      } else if (upper < smallest_upper.front()) {
        std::pop_heap(smallest_upper.begin(), smallest_upper.end());
        smallest_upper.back() = upper;
        std::push_heap(smallest_upper.begin(), smallest_upper.end());
      }
    }
  }
  // At least k rows lie within the k-th smallest upper bound, so the exact
  // k-th distance does too, and every row of the exact top k has its lower
  // bound at or below it.
  const double threshold = smallest_upper.front();
  std::vector<std::uint32_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    const double lower =
        (coded[i] - static_cast<double>(residuals_[i]) - query_slack) * (1.0 - rounding) - absolute;
    if (lower <= threshold) kept.push_back(slots_[i]);
  }
  return exact_scan_slots(records, query, k, Metric::L2, kept);
}

}  // namespace quorvex::store
