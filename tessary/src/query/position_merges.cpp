#include "tessary/src/query/position_merges.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessary/src/query/position_window.h"

namespace tessary::query {
namespace {

std::uint64_t distance(std::uint32_t a, std::uint32_t b) { return a < b ? std::uint64_t{b} - a : std::uint64_t{a} - b; }

// Appends (position, d), or lowers the slop of the last entry when it holds
// the same position. d is at most the slop except for a value walked below
// the first of its pair (the lists this merge writes need not ascend), which
// saturates: it stays above every slop but the largest, never wraps under.
void record(std::vector<std::uint32_t>& positions, std::vector<std::uint32_t>& slops, std::uint32_t position,
            std::uint64_t d) {
  const auto spent = static_cast<std::uint32_t>(std::min<std::uint64_t>(d, UINT32_MAX));
  if (!positions.empty() && positions.back() == position) {
    slops.back() = std::min(slops.back(), spent);
    return;
  }
  positions.push_back(position);
  slops.push_back(spent);
}

}  // namespace

// The merges below pick the side to step on without a branch: two position
// lists interleave unpredictably, and a mispredicted branch per step costs
// more than the step.
std::size_t walk_intersection(std::vector<std::uint32_t>& left, std::span<const std::uint32_t> right) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t out = 0;
  std::uint32_t* const l = left.data();
  while (i < left.size() && j < right.size()) {
    const std::uint32_t a = l[i];
    const std::uint32_t b = right[j];
    // Written at or behind i: out only moves on with i.
    l[out] = a;
    out += a == b ? 1 : 0;
    i += a <= b ? 1 : 0;
    j += b <= a ? 1 : 0;
  }
  left.resize(out);
  return out;
}

bool walk_intersection_exists(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() && j < right.size()) {
    const std::uint32_t a = left[i];
    const std::uint32_t b = right[j];
    if (a == b) return true;
    i += a < b ? 1 : 0;
    j += b < a ? 1 : 0;
  }
  return false;
}

std::uint32_t walk_intersection_count(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::uint32_t count = 0;
  while (i < left.size() && j < right.size()) {
    const std::uint32_t a = left[i];
    const std::uint32_t b = right[j];
    count += a == b ? 1 : 0;
    i += a <= b ? 1 : 0;
    j += b <= a ? 1 : 0;
  }
  return count;
}

// Long lists go through a window of one of them (position_window.h). Below
// this many positions in all the walk is as quick.
constexpr std::size_t WINDOW_MIN_POSITIONS = 32;

std::size_t intersection(std::vector<std::uint32_t>& left, std::span<const std::uint32_t> right) {
  if (left.size() + right.size() >= WINDOW_MIN_POSITIONS && strictly_ascending(left)) {
    PositionWindow window;
    if (window.load(right)) {
      std::size_t out = 0;
      std::uint32_t* const l = left.data();
      for (std::size_t i = 0; i < left.size(); ++i) {
        // Written at or behind i.
        l[out] = l[i];
        out += window.contains(l[i]) ? 1 : 0;
      }
      left.resize(out);
      return out;
    }
  }
  return walk_intersection(left, right);
}

bool intersection_exists(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right) {
  return left.size() + right.size() >= WINDOW_MIN_POSITIONS ? intersection_count(left, right) != 0
                                                            : walk_intersection_exists(left, right);
}

std::uint32_t intersection_count(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right) {
  if (left.size() + right.size() >= WINDOW_MIN_POSITIONS) {
    PositionWindow window;
    if (window.load(left)) {
      if (const std::optional<std::uint32_t> count = window.count_in(right)) return *count;
    }
  }
  return walk_intersection_count(left, right);
}

bool intersection_exists_with_slop(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right,
                                   std::uint32_t slop) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() && j < right.size()) {
    const std::uint32_t l = left[i];
    const std::uint32_t r = right[j];
    if (distance(l, r) <= slop) return true;
    i += l < r ? 1 : 0;
    j += l < r ? 0 : 1;
  }
  return false;
}

std::uint32_t intersection_count_with_slop(std::vector<std::uint32_t>& left, std::span<const std::uint32_t> right,
                                           std::uint32_t slop, bool update_left) {
  if (left.empty() || right.empty()) {
    if (update_left) left.clear();
    return 0;
  }
  std::size_t i = 0;
  std::size_t j = 0;
  std::uint32_t count = 0;
  while (i < left.size() && j < right.size()) {
    const std::uint32_t l = left[i];
    const std::uint32_t r = right[j];
    if (distance(l, r) <= slop) {
      while (i + 1 < left.size() && left[i + 1] <= r) ++i;
      ++i;
      // Written behind i: every match moves i on by at least one.
      if (update_left) left[count] = r;
      ++count;
      ++j;
    } else {
      i += l < r ? 1 : 0;
      j += l < r ? 0 : 1;
    }
  }
  if (update_left) left.resize(count);
  return count;
}

namespace {

// The carrying merge; with update_left, stops once more than `max_recorded`
// survivors are recorded and answers none (left and left_slops then as
// given). The count alone never stops early.
std::optional<std::uint32_t> carrying_merge(std::vector<std::uint32_t>& left, std::vector<std::uint32_t>& left_slops,
                                            std::span<const std::uint32_t> right, std::uint32_t slop,
                                            bool update_left, std::size_t max_recorded,
                                            std::vector<std::uint32_t>& positions_buffer,
                                            std::vector<std::uint32_t>& slops_buffer) {
  if (left.empty() || right.empty()) {
    if (update_left) {
      left.clear();
      left_slops.clear();
    }
    return 0;
  }
  positions_buffer.clear();
  slops_buffer.clear();
  const auto spent = [&](std::size_t i) -> std::uint64_t { return i < left_slops.size() ? left_slops[i] : 0; };
  const auto keep = [&](std::uint32_t position, std::uint64_t d) {
    if (update_left) record(positions_buffer, slops_buffer, position, d);
  };
  const auto overflowed = [&] { return positions_buffer.size() > max_recorded; };
  std::size_t i = 0;
  std::size_t j = 0;
  std::uint32_t count = 0;
  while (i < left.size() && j < right.size()) {
    const std::uint32_t l = left[i];
    const std::uint32_t r = right[j];
    const std::uint64_t c = spent(i);
    std::uint64_t d = distance(l, r) + c;
    if (d > slop) {
      if (l < r) {
        ++i;
      } else {
        ++j;
      }
      continue;
    }
    // The larger value is the pivot; the other list walks up to it.
    const bool right_is_pivot = r > l;
    const std::uint32_t pivot = right_is_pivot ? r : l;
    const std::span<const std::uint32_t> walking = right_is_pivot ? std::span<const std::uint32_t>(left) : right;
    std::size_t k = right_is_pivot ? i : j;
    keep(std::min(l, r), d);
    while (k + 1 < walking.size() && walking[k + 1] <= pivot) {
      ++k;
      d = distance(walking[k], pivot) + c;
      keep(walking[k], d);
    }
    keep(pivot, d);
    if (overflowed()) return std::nullopt;
    ++count;
    ++i;
    ++j;
  }
  if (!update_left) return count;
  if (i < left.size()) {
    const std::uint32_t last_right = right.back();
    for (std::size_t rest = i; rest < left.size(); ++rest) {
      const std::uint64_t d = distance(left[rest], last_right) + spent(rest);
      if (d <= slop) record(positions_buffer, slops_buffer, left[rest], d);
    }
  } else {
    const std::uint64_t c = left_slops.empty() ? 0 : left_slops.back();
    const std::uint32_t last_left = left.back();
    for (std::size_t rest = j; rest < right.size(); ++rest) {
      const std::uint64_t d = distance(right[rest], last_left) + c;
      if (d <= slop) record(positions_buffer, slops_buffer, right[rest], d);
    }
  }
  if (overflowed()) return std::nullopt;
  std::swap(left, positions_buffer);
  std::swap(left_slops, slops_buffer);
  positions_buffer.clear();
  slops_buffer.clear();
  return count;
}

}  // namespace

std::uint32_t intersection_count_with_carrying_slop(std::vector<std::uint32_t>& left,
                                                    std::vector<std::uint32_t>& left_slops,
                                                    std::span<const std::uint32_t> right, std::uint32_t slop,
                                                    bool update_left, std::vector<std::uint32_t>& positions_buffer,
                                                    std::vector<std::uint32_t>& slops_buffer) {
  return *carrying_merge(left, left_slops, right, slop, update_left, SIZE_MAX, positions_buffer, slops_buffer);
}

bool carry_slop_within(std::vector<std::uint32_t>& left, std::vector<std::uint32_t>& left_slops,
                       std::span<const std::uint32_t> right, std::uint32_t slop, std::size_t max_recorded,
                       std::vector<std::uint32_t>& positions_buffer, std::vector<std::uint32_t>& slops_buffer) {
  return carrying_merge(left, left_slops, right, slop, true, max_recorded, positions_buffer, slops_buffer)
      .has_value();
}

}  // namespace tessary::query
