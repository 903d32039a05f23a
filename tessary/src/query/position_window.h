// A set of positions held as bits over the window from a list's first
// position to its last, for matching long position lists without a merge
// walk: loading and probing are independent steps, where every step of a
// walk waits for the comparison before it.
//
// It stands in for a walk only on strictly ascending lists (as a term's
// positions in a document are): `load` and `count_in` refuse anything else
// (equal neighbours, positions that wrapped), and lists whose window is
// wider than `MAX_SPAN`, so the caller walks those instead. A value object
// of about 512 bytes, meant for the stack; one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tessary::query {

class PositionWindow {
 public:
  static constexpr std::uint32_t MAX_SPAN = 4096;

  // Holds exactly `positions`; false (and the window unusable) when the
  // list is empty, not strictly ascending, or spans MAX_SPAN or more.
  [[nodiscard]] bool load(std::span<const std::uint32_t> positions) noexcept;

  [[nodiscard]] bool contains(std::uint32_t position) const noexcept {
    const std::uint32_t d = position - base_;
    const bool inside = d <= span_;
    // Outside the window word 0 is read and its answer dropped.
    const std::uint32_t at = inside ? d : 0;
    return inside && ((words_[at >> 6] >> (at & 63)) & 1) != 0;
  }

  // How many of `positions` the window holds; none when `positions` is not
  // strictly ascending.
  [[nodiscard]] std::optional<std::uint32_t> count_in(std::span<const std::uint32_t> positions) const noexcept;

 private:
  std::array<std::uint64_t, MAX_SPAN / 64> words_;
  std::uint32_t base_ = 0;
  std::uint32_t span_ = 0;
};

// Whether every position is above the one before it.
[[nodiscard]] bool strictly_ascending(std::span<const std::uint32_t> positions) noexcept;

}  // namespace tessary::query
