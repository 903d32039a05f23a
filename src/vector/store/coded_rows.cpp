#include "src/vector/store/coded_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "src/compression/scalar.h"
#include "src/distance/ops.h"
#include "src/vector/store/coded_dot.h"
#include "src/vector/store/nibble_dot.h"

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

// Pass 2's test on squares is widened by this factor: far above the few
// roundings of the test (about 1e-16 each), far below the bounds' own slack.
constexpr double SQUARE_WIDENING = 1.0 + 1e-9;

// A group's bound is loosened by this factor on each root it takes: far above
// their roundings (about 1e-16 each), far below the bounds' own slack.
constexpr double GROUP_SLACK = 1e-9;

// Rows whose dot products are computed in one call before their bounds.
constexpr std::size_t DOT_BLOCK = 256;
// Rows passing the 4-bit test, measured in 8 bits together.
constexpr std::size_t SURVIVOR_BATCH = 32;

// Blocks from this many rows narrow their kept rows from the decoded codes
// before reading records. It pays where records miss the cache (a far query
// over 50,000 rows reads 48 instead of 171); over 500 rows it took 13 % of a
// query to save an exact scan of 3 %, so small blocks read records at once
// (the crossing lies between; 2,048 keeps the 1 % and smaller filters of
// 100,000 rows out).
constexpr std::size_t DECODED_PASS_FROM_ROWS = 2048;

// The 4-bit pass's test on squares is widened by this factor: above both
// the widening of pass 2's test (so a row it passes over would fail that
// one too) and the few roundings of its own (about 1e-16 each).
constexpr double NIBBLE_WIDENING = 1.0 + 1e-6;

// 4-bit codes stand for offsets −8 .. 7 steps from their group's centre; a
// step of 36 covers every offset of 8-bit codes.
constexpr std::int32_t NIBBLE_LOW = -8;
constexpr std::int32_t NIBBLE_HIGH = 7;
constexpr std::int32_t MAX_NIBBLE_STEP = 36;
constexpr std::size_t MAX_NIBBLE_DIMENSIONS = 4096;

// The number of steps nearest to `offset`, clamped to what 4 bits hold.
std::int32_t nibble_steps(std::int32_t offset, std::int32_t step) {
  const std::int32_t twice = 2 * offset + step;  // floor((offset + step / 2) / step)
  const std::int32_t steps = twice >= 0 ? twice / (2 * step) : -((-twice + 2 * step - 1) / (2 * step));
  return std::clamp(steps, NIBBLE_LOW, NIBBLE_HIGH);
}

// A 4-bit distance squared at or above which a row fails the 4-bit pass's
// test for every slack up to `reach` less the base (see `scan`): one integer
// compare turns most rows away, and the rest take the test in double, which
// decides as before. The margin far exceeds the roundings of both sides.
std::int64_t near_squares_failing(double reach, double square_scale) {
  const double limit = reach * reach * NIBBLE_WIDENING / square_scale * (1.0 + 1e-6) + 2.0;
  if (!(limit < 0x1p62)) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(limit);
}

// `value` rounded up to a float.
float float_at_least(double value) {
  const auto f = static_cast<float>(value);
  return static_cast<double>(f) >= value ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

// A code distance at or above which a row fails a test of the form
// `square_scale · coded < reach²` (or `≤ reach² · widening`) for every
// reach up to `reach`: the rows of a query far from all of them are turned
// away by one integer compare each, and only the few below it take the test
// in double precision, which decides as before. The margin far exceeds the
// roundings of both sides, so it can only let a failing row through, never
// turn a passing one away.
std::uint64_t codes_at_least_failing(double reach, double square_scale, double widening) {
  if (!(reach > 0.0)) return 0;
  const double limit = reach * reach * widening / square_scale * (1.0 + 1e-6) + 2.0;
  // Code distances stay below 2³², so a limit beyond it turns nothing away.
  if (!(limit < 0x1p33)) return std::uint64_t{1} << 33;
  return static_cast<std::uint64_t>(limit);
}

std::uint8_t code_of(double value, double offset, double scale) {
  const double c = std::nearbyint((value - offset) / scale);
  return static_cast<std::uint8_t>(std::clamp(c, 0.0, CODE_MAX));
}

// The query's code: any code serves, since the query's residual is measured
// from the code it gets; rounding half up by a cast is inlined where the
// rows' round-to-nearest is a library call per value.
std::uint8_t query_code_of(double value, double offset, double scale) {
  const double c = std::clamp((value - offset) / scale, 0.0, CODE_MAX);
  return static_cast<std::uint8_t>(c + 0.5);
}

// The residual's square root rounded up to a float, so it never understates.
float rounded_up(double squared) {
  const double root = std::sqrt(squared);
  const auto f = static_cast<float>(root);
  return static_cast<double>(f) >= root ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

// The k smallest upper bounds offered, in a max-heap, and the limit a row
// must stay below to enter (a function of the largest, `limit_of`).
template <class LimitOf>
class SmallestBounds {
 public:
  SmallestBounds(std::size_t k, LimitOf limit_of) : k_(k), limit_of_(limit_of) { heap_.reserve(k); }

  [[nodiscard]] bool full() const { return heap_.size() >= k_; }
  // The k-th smallest bound; only read once full.
  [[nodiscard]] double top() const { return heap_.front(); }

  // Keeps `upper` when fewer than k are kept or it is below the largest;
  // returns the entry limit (meaningful once full). Out of line: rarely
  // called, and keeping it out leaves the scan's loop its registers.
  [[gnu::noinline]] double offer(double upper) {
    if (heap_.size() < k_) {
      heap_.push_back(upper);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (upper < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = upper;
      std::push_heap(heap_.begin(), heap_.end());
    }
    return full() ? limit_of_(heap_.front()) : 0.0;
  }

 private:
  std::size_t k_;
  LimitOf limit_of_;
  std::vector<double> heap_;
};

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
  if (!out.residuals_.empty()) {
    const auto [low, high] = std::minmax_element(out.residuals_.begin(), out.residuals_.end());
    out.min_residual_ = *low;
    out.max_residual_ = *high;
  }
  return out;
}

Candidates CodedRows::scan(const RecordStore& records, std::span<const float> query,
                           std::size_t k) const {
  const std::size_t n = slots_.size();
  if (k == 0 || n == 0) return {};
  if (n <= k || !codes_query(query)) {
    return exact_scan_slots(records, query, k, Metric::L2, slots_);
  }
  const QueryCodes coded_query = code_query(query);
  const std::vector<std::uint8_t>& query_codes = coded_query.codes;
  const std::int64_t query_norm = coded_query.norm;
  const double query_slack = std::sqrt(coded_query.residual);
  const double rounding = ROUNDING_PER_DIMENSION * static_cast<double>(dimensions_ + 4);
  double magnitude = std::max(std::abs(offset_), std::abs(offset_ + CODE_MAX * scale_));
  for (const float v : query) magnitude = std::max(magnitude, std::abs(static_cast<double>(v)));
  const double absolute =
      SLACK_PER_MAGNITUDE * magnitude * static_cast<double>(dimensions_ + 4) + ABSOLUTE_SLACK;

  const detail::CodedDotsFn dots = detail::coded_dots();
  const double square_scale = scale_ * scale_;
  // A row's bounds, from its coded distance c and its residual:
  //   upper = (c + residual + query_slack)·(1 + rounding) + absolute,
  //   lower = (c − residual − query_slack)·(1 − rounding) − absolute.
  const auto upper_of = [scale = scale_, query_slack, rounding, absolute](std::uint32_t coded_sq,
                                                                          float residual) {
    const double coded = scale * std::sqrt(static_cast<double>(coded_sq));
    return (coded + static_cast<double>(residual) + query_slack) * (1.0 + rounding) + absolute;
  };

  // Pass 1: each row's squared coded distance, and the k smallest upper
  // bounds. A row can enter only when c < (top − absolute) / (1 + rounding)
  // − query_slack − residual, which is tested on squares, so most rows are
  // turned away by a multiply and a compare, without a root. A row the test
  // lets through enters only if its bound, computed as above, is below the
  // top; a row a rounding turns away can only leave the k-th bound larger,
  // which keeps more rows for pass 2, never fewer.
  // Left unset: every entry read is written first (pass 1 fills the rows it
  // reads, pass 2 reads only those), and zeroing both arrays cost a few
  // percent of a scan of 50,000 rows.
  const auto coded = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  SmallestBounds bounds(k, [&](double top) { return (top - absolute) / (1.0 + rounding) - query_slack; });
  double entry_limit = 0.0;
  // Rows whose code distance reaches this fail the entry test (see
  // `codes_at_least_failing`; every reach is at most entry_limit less the
  // smallest residual).
  std::uint64_t entry_codes = 0;
  const auto query_norm_bits = static_cast<std::uint32_t>(query_norm);
  std::array<std::uint32_t, DOT_BLOCK> cross{};
  // A row whose coded distance is known, offered once k rows are.
  const auto offer_if_entering = [&](std::uint32_t coded_sq, float residual) {
    if (coded_sq >= entry_codes) return;
    const double reach = entry_limit - static_cast<double>(residual);
    if (reach > 0.0 && square_scale * static_cast<double>(coded_sq) < reach * reach) [[unlikely]] {
      entry_limit = bounds.offer(upper_of(coded_sq, residual));
      entry_codes = codes_at_least_failing(entry_limit - min_residual_, square_scale, 1.0);
    }
  };
  const auto read_rows = [&](std::size_t begin, std::size_t end) {
    for (std::size_t start = begin; start < end; start += DOT_BLOCK) {
      const std::size_t count = std::min(DOT_BLOCK, end - start);
      dots(query_codes.data(), codes_.data() + start * dimensions_, dimensions_, count, cross.data());
      // Σ (q − x)² over the codes: exact, at least 0 and at most 65,535 ·
      // 255² < 2³², so the wrapping 32-bit arithmetic gives it exactly.
      std::uint32_t* block = coded.get() + start;
      const std::uint32_t* norms = code_norms_.data() + start;
      for (std::size_t j = 0; j < count; ++j) block[j] = query_norm_bits + norms[j] - 2 * cross[j];
      const float* residuals = residuals_.data() + start;
      std::size_t j = 0;
      for (; j < count && !bounds.full(); ++j) {
        entry_limit = bounds.offer(upper_of(block[j], residuals[j]));
        if (bounds.full()) {
          entry_codes = codes_at_least_failing(entry_limit - min_residual_, square_scale, 1.0);
        }
      }
      for (; j < count; ++j) offer_if_entering(block[j], residuals[j]);
    }
  };
  std::vector<std::pair<std::size_t, std::size_t>> read;  // the row ranges read in full, in order
  std::vector<std::uint32_t> measured;                     // the other rows measured in 8 bits
  if (group_count() == 0) {
    read_rows(0, n);
    read.emplace_back(0, n);
  } else {
    // The query's codes in the 4-bit rows' order (zero past the last), and
    // their sum.
    std::vector<std::uint8_t> paired(2 * nibble_half_, 0);
    std::copy(query_codes.begin(), query_codes.end(), paired.begin());
    std::int64_t query_sum = 0;
    for (const std::uint8_t c : query_codes) query_sum += c;
    const detail::NibbleDotsFn nibble_dots = detail::nibble_dots();
    const detail::RowsBelowFn rows_below = detail::rows_below();
    std::array<std::uint32_t, DOT_BLOCK> near_rows{};
    std::vector<std::uint32_t> survivors;
    // Once k rows are bounded, a group is read by its 4-bit codes first. A
    // row's 4-bit codes n stand for a = centre + s·(n − 8), and
    //   |q − a|² = |q − centre|² + 16·s·Σ(q − centre) + terms − 2·s·⟨q, n⟩
    // exactly, in integers (terms: the row's 2·s·⟨centre, n⟩ + s²·|n − 8|²).
    // Its code distance is at least |q − a| less its distance from a, so
    // its lower bound, as pass 2 computes it, is at least
    // scale·|q − a| − slack − query_slack (slack: the row's scaled distance
    // from a plus its residual, rounded up); a row whose bound exceeds the
    // k-th upper bound (which only falls) is one pass 2 would not keep, and
    // is left unmeasured. The test is on squares, widened beyond pass 2's
    // own widening and every rounding, so it can only let a row through.
    // The rows it lets through are measured in 8 bits in batches, a few
    // groups after their codes were requested: each waits on memory, and a
    // bound that tightens a little later only lets a few more through.
    const auto measure_survivors = [&] {
      for (const std::uint32_t i : survivors) {
        std::uint32_t dot = 0;
        dots(query_codes.data(), codes_.data() + std::size_t{i} * dimensions_, dimensions_, 1, &dot);
        coded[i] = query_norm_bits + code_norms_[i] - 2 * dot;  // exact, see read_rows
        offer_if_entering(coded[i], residuals_[i]);
        measured.push_back(i);
      }
      survivors.clear();
    };
    const auto read_group = [&](std::size_t g, std::size_t begin, std::size_t end, std::uint32_t centre_sq) {
      if (!bounds.full() || nibble_terms_.empty()) {
        measure_survivors();
        read_rows(begin, end);
        return true;
      }
      const auto step = static_cast<std::int64_t>(group_step_[g]);
      const std::int64_t group_part = std::int64_t{centre_sq} + 16 * step * (query_sum - centre_sums_[g]);
      const auto near_sq_of = [&](std::size_t i, std::uint32_t dot) {
        return group_part + nibble_terms_[i] - 2 * step * std::int64_t{dot};
      };
      for (std::size_t start = begin; start < end; start += DOT_BLOCK) {
        const std::size_t count = std::min(DOT_BLOCK, end - start);
        nibble_dots(paired.data(), nibbles_.data() + start * nibble_half_, nibble_half_, count, cross.data());
        const double base = (bounds.top() + absolute) / (1.0 - rounding) + query_slack;
        // Most rows fail by one integer compare against the group's largest
        // slack; the few left take the test with their own.
        // near_sq < failing, with the group's part moved to the right:
        // terms − 2·s·dot fits 32 bits (see `code_nibbles`).
        const std::int64_t limit =
            near_squares_failing(base + group_nibble_slack_[g], square_scale) - group_part;
        std::size_t candidates = 0;
        if (limit > std::numeric_limits<std::int32_t>::max()) {
          for (std::size_t j = 0; j < count; ++j) near_rows[j] = static_cast<std::uint32_t>(j);
          candidates = count;
        } else if (limit > std::numeric_limits<std::int32_t>::min()) {
          candidates = rows_below(cross.data(), nibble_terms_.data() + start, count,
                                  static_cast<std::int32_t>(2 * step), static_cast<std::int32_t>(limit),
                                  near_rows.data());
        }
        for (std::size_t c = 0; c < candidates; ++c) {
          const std::size_t j = near_rows[c];
          const double reach = base + static_cast<double>(nibble_slack_[start + j]);
          if (square_scale * static_cast<double>(near_sq_of(start + j, cross[j])) > reach * reach * NIBBLE_WIDENING) {
            continue;
          }
          survivors.push_back(static_cast<std::uint32_t>(start + j));
          // Their 8-bit codes lie scattered: requested now, read below.
          const std::uint8_t* row = codes_.data() + (start + j) * dimensions_;
          for (std::size_t at = 0; at < dimensions_; at += 64) __builtin_prefetch(row + at);
        }
      }
      if (survivors.size() >= SURVIVOR_BATCH) measure_survivors();
      return false;
    };
    read_groups(coded_query, query_slack, rounding, absolute, bounds, read_group, read);
    measure_survivors();
  }
  // Pass 2, over the rows read in full and those the 4-bit pass let through
  // (the others cannot be kept). At least k rows lie within the k-th
  // smallest upper bound, so the exact k-th distance does too, and every row of the exact top k has its
  // lower bound at or below it: c ≤ (threshold + absolute) / (1 − rounding)
  // + query_slack + residual. Tested on squares, widened by far more than
  // the roundings of the test, so a row can only be kept that a test on
  // roots would turn away, never the reverse.
  const double base = (bounds.top() + absolute) / (1.0 - rounding) + query_slack;
  const auto kept = std::make_unique_for_overwrite<std::uint32_t[]>(n);
  std::size_t kept_count = 0;
  const std::uint64_t kept_codes = codes_at_least_failing(base + max_residual_, square_scale, SQUARE_WIDENING);
  const auto keep_if_near = [&](std::size_t i) {
    if (coded[i] >= kept_codes) return;
    const double reach = base + static_cast<double>(residuals_[i]);
    kept[kept_count] = static_cast<std::uint32_t>(i);
    kept_count += square_scale * static_cast<double>(coded[i]) <= reach * reach * SQUARE_WIDENING ? 1 : 0;
  };
  for (const auto& [begin, end] : read) {
    for (std::size_t i = begin; i < end; ++i) keep_if_near(i);
  }
  for (const std::uint32_t i : measured) keep_if_near(i);
  if (kept_count > k && n >= DECODED_PASS_FROM_ROWS) {
    kept_count = keep_near_decoded(query, k, rounding, absolute, bounds.top(), kept.get(), kept_count);
  }
  for (std::size_t j = 0; j < kept_count; ++j) kept[j] = slots_[kept[j]];
  return exact_scan_slots(records, query, k, Metric::L2, std::span<const std::uint32_t>(kept.get(), kept_count));
}

std::size_t CodedRows::keep_near_decoded(std::span<const float> query, std::size_t k,
                                         double rounding, double absolute, double top, std::uint32_t* rows,
                                         std::size_t count) const {
  // Each row measured by the float kernels from the values its codes stand
  // for, rebuilt in float: the query's own coding error (query_slack) then
  // leaves the row's bounds, which narrow from its residual and the query's
  // on each side to its residual alone. On rows lying about equally far
  // from the query, the records read at the end (each waits on memory) fall
  // to about a third (171 to 48 per scan of a query lying apart from 50,000
  // rows, 127 to 49 for one among them), for about a tenth of their cost.
  const std::size_t dims = dimensions_;
  const auto offset = static_cast<float>(offset_);
  const auto scale = static_cast<float>(scale_);
  // The rows' codes were read long before (a far query's 4-bit pass has
  // since passed over megabytes): all are requested at once, not each in turn.
  for (std::size_t c = 0; c < count; ++c) {
    const std::uint8_t* codes = codes_.data() + std::size_t{rows[c]} * dims;
    for (std::size_t at = 0; at < dims; at += 64) __builtin_prefetch(codes + at);
  }
  const auto decoded = std::make_unique_for_overwrite<float[]>(count * dims);
  std::vector<const float*> decoded_rows(count);
  for (std::size_t c = 0; c < count; ++c) {
    const std::uint8_t* codes = codes_.data() + std::size_t{rows[c]} * dims;
    float* row = decoded.get() + c * dims;
    for (std::size_t j = 0; j < dims; ++j) row[j] = offset + scale * static_cast<float>(codes[j]);
    decoded_rows[c] = row;
  }
  std::vector<float> squares(count);
  distance::l2_distance_squared_rows(query, decoded_rows, squares);
  // The rebuilt values lie within a few float roundings of the offset and
  // the largest code's part of what the codes stand for (`drift` over all
  // dimensions); a kernel's answer lies within the rounding and `absolute`
  // of the true distance, as in `scan`, and the row within its residual of
  // what its codes stand for. The final factors absorb the roundings of
  // these few steps.
  const double drift = std::sqrt(static_cast<double>(dims)) * 0x1p-21 * (std::abs(offset_) + CODE_MAX * scale_);
  std::vector<double> lower(count);
  std::vector<double> upper(count);
  for (std::size_t c = 0; c < count; ++c) {
    const double measured = std::sqrt(static_cast<double>(squares[c]));
    const double residual = static_cast<double>(residuals_[rows[c]]);
    const double far = (measured + absolute) / (1.0 - rounding) + drift + residual;
    const double near = (measured - absolute) / (1.0 + rounding) - drift - residual;
    upper[c] = (far * (1.0 + rounding) + absolute) * (1.0 + GROUP_SLACK);
    const double least = near * (1.0 - rounding) - absolute;
    lower[c] = least - std::abs(least) * GROUP_SLACK;
  }
  // The k-th smallest of k distinct rows' upper bounds bounds the k-th
  // answer from above, as the scan's own does; the smaller of the two holds.
  std::vector<double> smallest = upper;
  std::nth_element(smallest.begin(), smallest.begin() + static_cast<std::ptrdiff_t>(k - 1), smallest.end());
  const double limit = std::min(top, smallest[k - 1]);
  // Widened far beyond the roundings of the bounds themselves: it can only
  // keep a row the exact test would drop, never the reverse.
  const double widened = limit * (1.0 + GROUP_SLACK) + absolute;
  std::size_t kept = 0;
  for (std::size_t c = 0; c < count; ++c) {
    rows[kept] = rows[c];
    kept += lower[c] <= widened ? 1 : 0;
  }
  return kept;
}

bool CodedRows::codes_query(std::span<const float> query) const {
  return query.size() == dimensions_ && std::all_of(query.begin(), query.end(), [](float v) {
           return std::abs(static_cast<double>(v)) <= MAX_MAGNITUDE;  // false for NaN
         });
}

CodedRows::QueryCodes CodedRows::code_query(std::span<const float> query) const {
  QueryCodes out;
  out.codes.resize(dimensions_);
  for (std::size_t i = 0; i < dimensions_; ++i) {
    const std::uint8_t c = query_code_of(query[i], offset_, scale_);
    out.codes[i] = c;
    out.norm += std::int64_t{c} * c;
    const double diff = static_cast<double>(query[i]) - (offset_ + scale_ * c);
    out.residual += diff * diff;
  }
  return out;
}

std::vector<std::uint32_t> CodedRows::centre_squares(const QueryCodes& query) const {
  const std::size_t groups = group_count();
  std::vector<std::uint32_t> out(groups);
  detail::coded_dots()(query.codes.data(), group_centres_.data(), dimensions_, groups, out.data());
  const auto query_norm_bits = static_cast<std::uint32_t>(query.norm);
  // Exact, see `scan`.
  for (std::size_t g = 0; g < groups; ++g) out[g] = query_norm_bits + centre_norms_[g] - 2 * out[g];
  return out;
}

std::vector<double> CodedRows::centre_distances(const QueryCodes& query) const {
  const std::vector<std::uint32_t> squares = centre_squares(query);
  std::vector<double> out(squares.size());
  for (std::size_t g = 0; g < squares.size(); ++g) out[g] = scale_ * std::sqrt(static_cast<double>(squares[g]));
  return out;
}

std::optional<CodedRows::Outlook> CodedRows::outlook(std::span<const float> query, std::size_t k) const {
  if (group_count() == 0 || !codes_query(query)) return std::nullopt;
  const QueryCodes coded_query = code_query(query);
  const double query_slack = std::sqrt(coded_query.residual);
  const std::vector<double> distances = centre_distances(coded_query);
  const std::size_t groups = distances.size();
  Outlook out;
  // The groups' farthest and nearest possible rows, as the scan bounds them
  // (without its rounding margins, which matter little to an estimate).
  std::vector<std::pair<double, std::size_t>> farthest(groups);
  std::size_t near = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const double reach = group_radius_[g] + static_cast<double>(group_residual_[g]) + query_slack;
    farthest[g] = {distances[g] + reach, g};
    if (distances[g] - group_radius_[g] <= median_radius_) near += group_begin_[g + 1] - group_begin_[g];
  }
  out.apart = near < k;
  // The k-th distance is at most the farthest reach of the groups that hold
  // k rows, taken nearest reach first; the scan reads every group that may
  // hold a row within it. The groups are taken from a heap: the first one
  // or two usually hold k rows, and a sort of all of them cost more than
  // the rest of the estimate.
  const auto nearer_last = std::greater<>{};
  std::make_heap(farthest.begin(), farthest.end(), nearer_last);
  double kth = std::numeric_limits<double>::infinity();
  std::size_t held = 0;
  for (auto end = farthest.end(); end != farthest.begin(); --end) {
    std::pop_heap(farthest.begin(), end, nearer_last);
    const auto& [reach, g] = *(end - 1);
    held += group_begin_[g + 1] - group_begin_[g];
    if (held >= k) {
      kth = reach;
      break;
    }
  }
  for (std::size_t g = 0; g < groups; ++g) {
    const double nearest =
        distances[g] - group_radius_[g] - static_cast<double>(group_residual_[g]) - query_slack;
    if (nearest <= kth) out.rows_read += group_begin_[g + 1] - group_begin_[g];
  }
  return out;
}

bool CodedRows::lies_apart(std::span<const float> query, std::size_t k) const {
  const std::optional<Outlook> seen = outlook(query, k);
  return seen.has_value() && seen->apart;
}

template <class Bounds, class ReadGroup>
void CodedRows::read_groups(const QueryCodes& query, double query_slack, double rounding, double absolute, Bounds& bounds,
                            const ReadGroup& read_group,
                            std::vector<std::pair<std::size_t, std::size_t>>& read) const {
  const std::size_t groups = group_count();
  const std::vector<std::uint32_t> squares = centre_squares(query);
  // Every row x of a group has a code distance from the query of at least
  // (centre distance − radius) (the triangle inequality among the codes), so
  // its lower bound is at least this; the factors absorb the roundings of the
  // roots. A group whose bound exceeds the k-th upper bound holds no row
  // pass 2 would keep: each of its rows is farther than k rows already read.
  const auto beyond_reach = [&](double centre_distance, std::size_t g) {
    const double nearest = centre_distance * (1.0 - GROUP_SLACK) - group_radius_[g];
    const double lower =
        (nearest - static_cast<double>(group_residual_[g]) - query_slack) * (1.0 - rounding) - absolute;
    return lower > bounds.top();
  };
  // The groups are read nearest centre first. Until the bounds fill, every
  // group is read, taken from a heap; then the groups beyond reach are
  // dropped (the k-th upper bound only falls, so they stay beyond it) and
  // only the rest are sorted. A query among its matches then orders the
  // few groups it reads instead of all of them (a sort of 256 groups took
  // about a fifth of such a scan); the groups read, and their order, are a
  // full sort's.
  std::vector<std::pair<double, std::size_t>> pending(groups);
  for (std::size_t g = 0; g < groups; ++g) pending[g] = {scale_ * std::sqrt(static_cast<double>(squares[g])), g};
  const auto read_one = [&](std::size_t g) {
    if (read_group(g, group_begin_[g], group_begin_[g + 1], squares[g])) {
      read.emplace_back(group_begin_[g], group_begin_[g + 1]);
    }
  };
  const auto nearer_last = std::greater<>{};
  std::make_heap(pending.begin(), pending.end(), nearer_last);
  while (!pending.empty() && !bounds.full()) {
    std::pop_heap(pending.begin(), pending.end(), nearer_last);
    const std::size_t g = pending.back().second;
    pending.pop_back();
    read_one(g);
  }
  std::erase_if(pending, [&](const std::pair<double, std::size_t>& group) {
    return beyond_reach(group.first, group.second);
  });
  std::sort(pending.begin(), pending.end());
  for (const auto& [centre_distance, g] : pending) {
    if (!beyond_reach(centre_distance, g)) read_one(g);
  }
}

CodedRows CodedRows::grouped(std::size_t groups) const {
  const std::size_t n = slots_.size();
  const std::size_t dims = dimensions_;
  const std::size_t pivots = std::clamp<std::size_t>(groups, 1, std::max<std::size_t>(n, 1));
  // Each pivot is the row farthest from the pivots before it (the first is
  // row 0), and each row joins its nearest pivot by exact code distance, the
  // first of equals. Farthest-first pivots give every cluster of the data a
  // pivot of its own while pivots remain, so no group gathers the strays of
  // a cluster without one, whose radius would keep it from ever being
  // skipped (pivots taken at a stride left a quarter of the clusters of the
  // benchmark's data without one).
  std::vector<std::uint32_t> best(n, std::numeric_limits<std::uint32_t>::max());
  std::vector<std::uint32_t> owner(n, 0);
  std::vector<std::uint32_t> cross(n);
  const detail::CodedDotsFn dots = detail::coded_dots();
  std::size_t row = 0;
  for (std::size_t p = 0; p < pivots && n > 0; ++p) {
    dots(codes_.data() + row * dims, codes_.data(), dims, n, cross.data());
    std::size_t farthest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t d = code_norms_[row] + code_norms_[i] - 2 * cross[i];  // exact, see `scan`
      if (d < best[i]) {
        best[i] = d;
        owner[i] = static_cast<std::uint32_t>(p);
      }
      if (best[i] > best[farthest]) farthest = i;
    }
    // Every row equals a pivot: more pivots would hold nothing.
    if (best[farthest] == 0) break;
    row = farthest;
  }
  // Rows grouped by pivot, in their order within each; a pivot equal to an
  // earlier one holds no row and is dropped.
  std::vector<std::size_t> sizes(pivots, 0);
  for (const std::uint32_t o : owner) ++sizes[o];
  CodedRows out;
  out.dimensions_ = dimensions_;
  out.offset_ = offset_;
  out.scale_ = scale_;
  out.min_residual_ = min_residual_;
  out.max_residual_ = max_residual_;
  std::vector<std::size_t> position(pivots, 0);
  std::vector<std::size_t> group_of(pivots, 0);
  out.group_begin_.push_back(0);
  for (std::size_t p = 0, at = 0; p < pivots; ++p) {
    if (sizes[p] == 0) continue;
    group_of[p] = out.group_begin_.size() - 1;
    position[p] = at;
    at += sizes[p];
    out.group_begin_.push_back(at);
  }
  const std::size_t kept_groups = out.group_begin_.size() - 1;
  out.slots_.resize(n);
  out.codes_.resize(n * dims);
  out.code_norms_.resize(n);
  out.residuals_.resize(n);
  std::vector<std::uint64_t> sums(kept_groups * dims, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t t = position[owner[i]]++;
    out.slots_[t] = slots_[i];
    out.code_norms_[t] = code_norms_[i];
    out.residuals_[t] = residuals_[i];
    std::copy_n(codes_.data() + i * dims, dims, out.codes_.data() + t * dims);
    std::uint64_t* sum = sums.data() + group_of[owner[i]] * dims;
    for (std::size_t j = 0; j < dims; ++j) sum[j] += codes_[i * dims + j];
  }
  // A group's centre is its rows' mean code, its radius the largest exact
  // code distance of a row from it.
  out.group_centres_.resize(kept_groups * dims);
  out.centre_norms_.resize(kept_groups);
  out.group_radius_.resize(kept_groups);
  out.group_residual_.resize(kept_groups);
  for (std::size_t g = 0; g < kept_groups; ++g) {
    const std::size_t begin = out.group_begin_[g];
    const std::size_t end = out.group_begin_[g + 1];
    const std::uint64_t size = end - begin;
    std::uint8_t* centre = out.group_centres_.data() + g * dims;
    std::uint32_t norm = 0;
    for (std::size_t j = 0; j < dims; ++j) {
      centre[j] = static_cast<std::uint8_t>((sums[g * dims + j] + size / 2) / size);
      norm += std::uint32_t{centre[j]} * centre[j];
    }
    out.centre_norms_[g] = norm;
    std::uint32_t widest = 0;
    float residual = 0.0f;
    for (std::size_t i = begin; i < end; ++i) {
      std::uint32_t d = 0;
      const std::uint8_t* row = out.codes_.data() + i * dims;
      for (std::size_t j = 0; j < dims; ++j) {
        const auto diff = static_cast<std::int32_t>(row[j]) - static_cast<std::int32_t>(centre[j]);
        d += static_cast<std::uint32_t>(diff * diff);
      }
      widest = std::max(widest, d);
      residual = std::max(residual, out.residuals_[i]);
    }
    out.group_radius_[g] = scale_ * std::sqrt(static_cast<double>(widest)) * (1.0 + GROUP_SLACK);
    out.group_residual_[g] = residual;
  }
  std::vector<double> radii = out.group_radius_;
  if (!radii.empty()) {
    const auto middle = radii.begin() + static_cast<std::ptrdiff_t>(radii.size() / 2);
    std::nth_element(radii.begin(), middle, radii.end());
    out.median_radius_ = *middle;
  }
  out.code_nibbles();
  return out;
}

void CodedRows::code_nibbles() {
  const std::size_t groups = group_count();
  const std::size_t dims = dimensions_;
  nibble_half_ = (dims + 1) / 2;
  nibbles_.assign(size() * nibble_half_, 0);
  nibble_terms_.resize(size());
  nibble_slack_.resize(size());
  group_nibble_slack_.assign(groups, 0.0f);
  group_step_.resize(groups);
  centre_sums_.resize(groups);
  std::vector<std::int32_t> steps(dims);
  // Terms beyond 31 bits leave the block without 4-bit codes (its scans
  // read every group in 8 bits), and so do more dimensions than keep
  // 2·s·⟨q, n⟩ (at most 72·255·15 per dimension) within 31 bits.
  bool fits = dims <= MAX_NIBBLE_DIMENSIONS;
  for (std::size_t g = 0; g < groups && fits; ++g) {
    const std::uint8_t* centre = group_centres_.data() + g * dims;
    std::int64_t centre_sum = 0;
    for (std::size_t j = 0; j < dims; ++j) centre_sum += centre[j];
    centre_sums_[g] = centre_sum;
    // The step that leaves the least squared error over the group's codes,
    // from the counts of each offset from the centre (the first of equals).
    std::array<std::uint64_t, 511> counts{};
    for (std::size_t i = group_begin_[g]; i < group_begin_[g + 1]; ++i) {
      const std::uint8_t* row = codes_.data() + i * dims;
      for (std::size_t j = 0; j < dims; ++j) ++counts[static_cast<std::size_t>(int{row[j]} - int{centre[j]} + 255)];
    }
    std::int32_t best_step = 1;
    std::uint64_t best_error = std::numeric_limits<std::uint64_t>::max();
    for (std::int32_t step = 1; step <= MAX_NIBBLE_STEP; ++step) {
      std::uint64_t error = 0;
      for (std::int32_t offset = -255; offset <= 255; ++offset) {
        const std::uint64_t count = counts[static_cast<std::size_t>(offset + 255)];
        if (count == 0) continue;
        const auto miss = static_cast<std::int64_t>(offset - step * nibble_steps(offset, step));
        error += count * static_cast<std::uint64_t>(miss * miss);
      }
      if (error < best_error) {
        best_error = error;
        best_step = step;
      }
    }
    group_step_[g] = static_cast<std::uint32_t>(best_step);
    const std::int64_t step = best_step;
    for (std::size_t i = group_begin_[g]; i < group_begin_[g + 1]; ++i) {
      const std::uint8_t* row = codes_.data() + i * dims;
      std::int64_t centre_dot = 0;
      std::int64_t steps_sq = 0;
      std::uint64_t miss_sq = 0;
      for (std::size_t j = 0; j < dims; ++j) {
        const std::int32_t offset = int{row[j]} - int{centre[j]};
        steps[j] = nibble_steps(offset, best_step);
        const std::int64_t nibble = steps[j] - NIBBLE_LOW;
        centre_dot += std::int64_t{centre[j]} * nibble;
        steps_sq += std::int64_t{steps[j]} * steps[j];
        const std::int64_t miss = offset - step * steps[j];
        miss_sq += static_cast<std::uint64_t>(miss * miss);
      }
      std::uint8_t* packed = nibbles_.data() + i * nibble_half_;
      for (std::size_t j = 0; j < dims; ++j) {
        const auto nibble = static_cast<std::uint8_t>(steps[j] - NIBBLE_LOW);
        if (j < nibble_half_) {
          packed[j] = static_cast<std::uint8_t>(packed[j] | nibble);
        } else {
          packed[j - nibble_half_] = static_cast<std::uint8_t>(packed[j - nibble_half_] | (nibble << 4));
        }
      }
      const std::int64_t terms = 2 * step * centre_dot + step * step * steps_sq;
      if (terms > std::numeric_limits<std::int32_t>::max()) fits = false;
      nibble_terms_[i] = static_cast<std::int32_t>(terms);
      // The factor absorbs the roundings of the root and of the sum.
      nibble_slack_[i] = float_at_least(scale_ * std::sqrt(static_cast<double>(miss_sq)) * (1.0 + GROUP_SLACK) +
                                        static_cast<double>(residuals_[i]));
      group_nibble_slack_[g] = std::max(group_nibble_slack_[g], nibble_slack_[i]);
    }
  }
  if (!fits) {
    nibbles_.clear();
    nibble_terms_.clear();
    nibble_slack_.clear();
  }
}

}  // namespace quorvex::store
