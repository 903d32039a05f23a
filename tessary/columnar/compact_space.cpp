// Byte layout: docs/format/tessary_compact_space.md.
#include "tessary/columnar/compact_space.h"

#include <algorithm>
#include <queue>

#include <fmt/format.h>

#include "src/common/invariant.h"
#include "tessary/common/vint.h"

namespace tessary::columnar {

namespace {

// What cutting one more blank costs in metadata, in bits.
constexpr std::uint64_t COST_PER_BLANK_IN_BITS = 36;

// Orders blanks by size alone, so the top of the priority queue is the largest remaining gap.
struct BySize {
  bool operator()(const BlankRange& a, const BlankRange& b) const noexcept { return a.blank_size() < b.blank_size(); }
};

}  // namespace

// `__builtin_clzll` is undefined for 0, so each half is tested before it is counted. For 2^64 the
// high half is 1 with 63 leading zeros, giving 128 - 63 = 65.
unsigned u128_bit_len(u128 v) noexcept {
  const auto high = static_cast<std::uint64_t>(v >> 64);
  if (high != 0) return 128 - static_cast<unsigned>(__builtin_clzll(high));
  const auto low = static_cast<std::uint64_t>(v);
  return low == 0 ? 0 : 64 - static_cast<unsigned>(__builtin_clzll(low));
}

// Binary search over the ordered ranges. With ranges 10..=12 (codes 1 to 3) and 20..=21 (codes 4
// and 5), 21 gives 4 + 1 = 5. The value 15 ends the search with `lo` = 1, the one range below it,
// and that position is returned as the error.
quorvex::Result<std::uint32_t, std::size_t> CompactSpace::u128_to_compact(u128 value) const noexcept {
  std::size_t lo = 0;
  std::size_t hi = ranges_mapping_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const RangeMapping& range = ranges_mapping_[mid];
    if (value < range.start) {
      hi = mid;
    } else if (value > range.end) {
      lo = mid + 1;
    } else {
      return range.compact_start + static_cast<std::uint32_t>(value - range.start);
    }
  }
  return quorvex::make_error(lo);
}

// Finds the first range that starts after the code and steps back one. In the example at
// `u128_to_compact`, code 5 lands in the range starting at code 4 and gives 20 + 1 = 21.
u128 CompactSpace::compact_to_u128(std::uint32_t code) const noexcept {
  const auto it = std::upper_bound(ranges_mapping_.begin(), ranges_mapping_.end(), code,
                                   [](std::uint32_t c, const RangeMapping& r) { return c < r.compact_start; });
  // The range at or before the code; a code below the first range (0)
  // reads as the first range's start.
  if (it == ranges_mapping_.begin()) return ranges_mapping_.front().start;
  const RangeMapping& range = *(it - 1);
  return range.start + (code - range.compact_start);
}

// The same two ranges are written as 2, then 10 and 2, then 8 and 1. Codes are not stored, because
// `deserialize` can number the ranges again from 1.
IoResult<void> CompactSpace::serialize(Write& writer) const {
  TRY(tessary::serialize(VInt{ranges_mapping_.size()}, writer));
  u128 prev_end = 0;
  for (const RangeMapping& range : ranges_mapping_) {
    TRY(tessary::serialize(VIntU128{range.start - prev_end}, writer));
    TRY(tessary::serialize(VIntU128{range.end - range.start}, writer));
    prev_end = range.end;
  }
  return {};
}

IoResult<CompactSpace> CompactSpace::deserialize(std::span<const std::uint8_t>& reader) {
  ASSIGN_OR_RETURN(const std::uint64_t num_ranges, VInt::deserialize_u64(reader));
  // Each range takes at least two bytes: never reserve beyond the input.
  if (num_ranges == 0 || num_ranges > reader.size() / 2) {
    return quorvex::make_error(invalid_data(fmt::format("Compact space of {} ranges is invalid", num_ranges)));
  }
  std::vector<RangeMapping> ranges;
  ranges.reserve(static_cast<std::size_t>(num_ranges));
  u128 prev_end = 0;
  // Held in 64 bits because it may reach 2^32 after a range that uses the last u32 code. The check
  // below then rejects a further range before its subtraction can wrap.
  std::uint64_t next_code = 1;
  for (std::uint64_t i = 0; i < num_ranges; ++i) {
    ASSIGN_OR_RETURN(const VIntU128 gap, tessary::deserialize<VIntU128>(reader));
    ASSIGN_OR_RETURN(const VIntU128 span, tessary::deserialize<VIntU128>(reader));
    // Ranges after the first must leave at least one value between them.
    if ((i > 0 && gap.value < 2) || gap.value > U128_MAX - prev_end) {
      return quorvex::make_error(invalid_data("Compact space ranges overlap, touch or overflow"));
    }
    // The sum cannot wrap, since the gap was checked against the room left above `prev_end`. The
    // span is checked the same way before `end` is computed.
    const u128 start = prev_end + gap.value;
    if (span.value > U128_MAX - start) {
      return quorvex::make_error(invalid_data("Compact space ranges overlap, touch or overflow"));
    }
    const u128 end = start + span.value;
    if (next_code > 0xFFFFFFFFu || span.value > 0xFFFFFFFFu - next_code) {
      return quorvex::make_error(invalid_data("Compact space holds more codes than a u32"));
    }
    ranges.push_back(RangeMapping{start, end, static_cast<std::uint32_t>(next_code)});
    next_code += static_cast<std::uint64_t>(span.value) + 1;
    prev_end = end;
  }
  return CompactSpace(std::move(ranges));
}

// Sorts the blanks and keeps what lies between them. Blanks 0..=9, 13..=19 and 22..=U128_MAX leave
// 10..=12 and 20..=21, numbered 1 to 3 and 4 to 5. Two blanks must have at least one value between
// them, or the covered range would be empty.
CompactSpace CompactSpaceBuilder::finish() && {
  std::sort(blanks_.begin(), blanks_.end(), [](const BlankRange& a, const BlankRange& b) { return a.start < b.start; });
  std::vector<RangeMapping> covered;
  if (!blanks_.empty()) {
    if (blanks_.front().start != 0) covered.push_back(RangeMapping{0, blanks_.front().start - 1, 0});
    for (std::size_t i = 0; i + 1 < blanks_.size(); ++i) {
      const BlankRange& left = blanks_[i];
      const BlankRange& right = blanks_[i + 1];
      quorvex::check_invariant(left.end < right.start && left.end + 1 != right.start,
                               "overlapping or adjacent ranges detected");
      covered.push_back(RangeMapping{left.end + 1, right.start - 1, 0});
    }
    if (blanks_.back().end != U128_MAX) covered.push_back(RangeMapping{blanks_.back().end + 1, U128_MAX, 0});
  }
  // A column without values arrives here with no blanks. The range 0..=0 gives it code 1, which
  // `CompactSpaceCompressor::train_from` needs for its substitute extremes of 0.
  if (covered.empty()) covered.push_back(RangeMapping{0, 0, 0});
  std::uint32_t compact_start = 1;
  for (RangeMapping& range : covered) {
    range.compact_start = compact_start;
    compact_start += static_cast<std::uint32_t>(range.range_length());
  }
  return CompactSpace(std::move(covered));
}

// Works greedily from the largest gap down. Gaps are staged until together they shorten the codes
// by at least one bit, and only then are they handed to the builder.
CompactSpace get_compact_space(std::span<const u128> values, std::uint32_t total_num_values) {
  CompactSpaceBuilder builder;
  if (values.empty()) return std::move(builder).finish();

  std::priority_queue<BlankRange, std::vector<BlankRange>, BySize> candidates;
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    // Only gaps of at least 3 absent values are worth a blank.
    if (values[i + 1] - values[i] >= 4) candidates.push(BlankRange{values[i] + 1, values[i + 1] - 1});
  }
  const u128 min = values.front();
  const u128 max = values.back();
  // Counts the covered values. For the full u128 line the count would wrap to 0, so it stops at
  // `U128_MAX`.
  u128 amplitude = max - min == U128_MAX ? U128_MAX : max - min + 1;
  // The space below the smallest and above the largest value is always cut
  // and does not count in the amplitude.
  if (min != 0) builder.add_blank(BlankRange{0, min - 1});
  if (max != U128_MAX) builder.add_blank(BlankRange{max + 1, U128_MAX});
  unsigned amplitude_bits = u128_bit_len(amplitude);

  std::vector<BlankRange> staged;
  u128 staged_blanks_sum = 0;
  while (!candidates.empty()) {
    const BlankRange blank = candidates.top();
    candidates.pop();
    staged.push_back(blank);
    staged_blanks_sum += blank.blank_size();
    const u128 new_amplitude = amplitude - staged_blanks_sum;
    const unsigned new_bits = u128_bit_len(new_amplitude);
    // Without a shorter code the gap stays staged and counts towards the next attempt.
    if (new_bits == amplitude_bits) continue;
    // Above 32 bits the gaps are cut whatever they cost, because codes must fit a u32. Below that
    // the cut has to pay: going from 20 to 18 bits with 100 values saves 200 bits, so three staged
    // blanks (108 bits) are cut, while six (216 bits) stay staged.
    if (amplitude_bits <= 32) {
      const std::uint64_t saved = std::uint64_t{amplitude_bits - new_bits} * total_num_values;
      const std::uint64_t cost = staged.size() * COST_PER_BLANK_IN_BITS;
      if (cost >= saved) continue;
    }
    amplitude = new_amplitude;
    amplitude_bits = new_bits;
    builder.add_blanks(staged);
    staged.clear();
    staged_blanks_sum = 0;
  }
  // `amplitude` counts the values still covered, and `finish` numbers them in a u32.
  quorvex::check_invariant(amplitude_bits <= 32, "assertion failed: amplitude_bits <= 32");
  if (builder.is_empty() && !staged.empty()) builder.add_blank(staged.front());
  return std::move(builder).finish();
}

}  // namespace tessary::columnar
