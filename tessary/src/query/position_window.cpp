/*
 * Builds the bit window of one list and counts another list's hits in it. Both loops fold the
 * order check into a flag and run to the end instead of leaving early, so a refusal is known only
 * after the last position.
 */
#include "tessary/src/query/position_window.h"

#include <algorithm>

namespace tessary::query {

bool PositionWindow::load(std::span<const std::uint32_t> positions) noexcept {
  if (positions.empty()) return false;
  const std::uint32_t first = positions.front();
  const std::uint32_t last = positions.back();
  // Order is tested first because the unsigned difference would wrap. A span of 4095 still fits:
  // 4095 / 64 + 1 = 64 words.
  if (last < first || last - first >= MAX_SPAN) return false;
  base_ = first;
  span_ = last - first;
  // Clears only the words the span reaches; `contains` reads no further.
  std::fill_n(words_.begin(), span_ / 64 + 1, 0);
  bool ascending = true;
  std::uint32_t previous = first;
  words_[0] = 1;
  for (std::size_t k = 1; k < positions.size(); ++k) {
    const std::uint32_t p = positions[k];
    ascending &= p > previous;
    previous = p;
    // Only a list that is not ascending reaches outside the window; its
    // bit goes to word 0 and the list is refused anyway.
    const std::uint32_t d = p - first;
    const std::uint32_t at = d <= span_ ? d : 0;
    words_[at >> 6] |= std::uint64_t{1} << (at & 63);
  }
  return ascending;
}

std::optional<std::uint32_t> PositionWindow::count_in(std::span<const std::uint32_t> positions) const noexcept {
  if (positions.empty()) return 0;
  std::uint32_t count = contains(positions[0]) ? 1 : 0;
  bool ascending = true;
  for (std::size_t k = 1; k < positions.size(); ++k) {
    ascending &= positions[k] > positions[k - 1];
    count += contains(positions[k]) ? 1 : 0;
  }
  // With repeated positions the count would include one hit twice.
  if (!ascending) return std::nullopt;
  return count;
}

bool strictly_ascending(std::span<const std::uint32_t> positions) noexcept {
  bool ascending = true;
  for (std::size_t k = 1; k < positions.size(); ++k) ascending &= positions[k] > positions[k - 1];
  return ascending;
}

}  // namespace tessary::query
