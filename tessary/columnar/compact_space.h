// The compact space of an IP column: the u128 values that occur, mapped
// onto a dense run of u32 codes by cutting large gaps ("blanks") out of the
// u128 line.
//
// A `CompactSpace` is a list of covered ranges in increasing order, never
// empty; codes start at 1 and run on from range to range, so code c of the
// range starting at code s stands for start + (c - s). `get_compact_space`
// chooses the blanks to cut with a fixed cost model: cutting a blank costs
// 36 bits of metadata and saves (bits before - bits after) bits per value.
// Byte layout: docs/format/tessary_compact_space.md.
//
// Thread safety: plain values and pure functions.
//
// Errors: the inputs of `get_compact_space` and `CompactSpaceBuilder` come
// from the writer; states no input can reach throw
// `quorvex::InvariantViolation` ("assertion failed: amplitude_bits <= 32",
// "overlapping or adjacent ranges detected"). Reading returns I/O errors.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "src/common/result.h"
#include "tessary/common/binary_serializable.h"

namespace tessary::columnar {

using u128 = unsigned __int128;
inline constexpr u128 U128_MAX = ~u128{0};

// The number of significant bits of a u128 (0 for 0).
[[nodiscard]] unsigned u128_bit_len(u128 v) noexcept;

struct RangeMapping {
  u128 start = 0;  // inclusive
  u128 end = 0;    // inclusive
  std::uint32_t compact_start = 0;

  [[nodiscard]] u128 range_length() const noexcept { return end - start + 1; }
  [[nodiscard]] std::uint32_t compact_end() const noexcept {
    return compact_start + static_cast<std::uint32_t>(end - start);
  }
  friend bool operator==(const RangeMapping&, const RangeMapping&) = default;
};

class CompactSpace {
 public:
  // Requires a non-empty list of increasing, non-touching ranges numbered
  // as described above.
  explicit CompactSpace(std::vector<RangeMapping> ranges_mapping) : ranges_mapping_(std::move(ranges_mapping)) {}

  [[nodiscard]] const std::vector<RangeMapping>& ranges_mapping() const noexcept { return ranges_mapping_; }
  [[nodiscard]] const RangeMapping& get_range_mapping(std::size_t pos) const noexcept { return ranges_mapping_[pos]; }
  // The largest code.
  [[nodiscard]] std::uint32_t amplitude_compact_space() const noexcept { return ranges_mapping_.back().compact_end(); }

  // The code of `value`, or (as the error) the number of ranges that end
  // below it when it lies in a blank.
  [[nodiscard]] quorvex::Result<std::uint32_t, std::size_t> u128_to_compact(u128 value) const noexcept;
  // The value of `code`. Codes outside 1..amplitude give unspecified values.
  [[nodiscard]] u128 compact_to_u128(std::uint32_t code) const noexcept;

  // VInt range count; per range VIntU128 (start - previous end, the first
  // from 0) and VIntU128 (end - start).
  [[nodiscard]] IoResult<void> serialize(Write& writer) const;
  // InvalidData for no range, ranges that overlap, touch or overflow u128,
  // and more codes than a u32 holds.
  [[nodiscard]] static IoResult<CompactSpace> deserialize(std::span<const std::uint8_t>& reader);

  friend bool operator==(const CompactSpace&, const CompactSpace&) = default;

 private:
  std::vector<RangeMapping> ranges_mapping_;
};

// An inclusive range of absent values.
struct BlankRange {
  u128 start = 0;
  u128 end = 0;
  [[nodiscard]] u128 blank_size() const noexcept { return end - start + 1; }
};

class CompactSpaceBuilder {
 public:
  void add_blanks(std::span<const BlankRange> blanks) { blanks_.insert(blanks_.end(), blanks.begin(), blanks.end()); }
  void add_blank(BlankRange blank) { blanks_.push_back(blank); }
  [[nodiscard]] bool is_empty() const noexcept { return blanks_.empty(); }
  // The covered ranges between the blanks, numbered from code 1; the single
  // range 0..=0 without blanks.
  [[nodiscard]] CompactSpace finish() &&;

 private:
  std::vector<BlankRange> blanks_;
};

// The compact space of the distinct `values` (increasing) of a column of
// `total_num_values` values.
[[nodiscard]] CompactSpace get_compact_space(std::span<const u128> values, std::uint32_t total_num_values);

}  // namespace tessary::columnar
