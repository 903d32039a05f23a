// The merges of two position lists that phrase matching is built from.
//
// `left` holds the candidate phrase ends found so far, `right` the
// positions of the next term, both ascending; each merge is one linear walk
// (i over left, j over right). The exact merges compare equal positions;
// the slop merges accept |l - r| <= slop. The carrying merge also keeps, per
// candidate, the slop it has spent so far (`left_slops`; a missing entry is
// 0) and adds it to the distance, so that spent slop accumulates across the
// terms of a phrase; it writes its survivors into the two buffers and swaps
// them in. The exact merges of long lists look positions up in a bit window
// of one list instead of walking (position_window.h), with the same results.
//
// Spent slop is kept as u32 and every distance is computed in 64 bits, so
// neither a slop near 2^32 nor a long chain of terms can wrap a distance
// back under the slop (a wrap would match phrases far beyond their slop).
//
// The merges with `update_left` rewrite `left` (and `left_slops`) in place
// or by swapping with the buffers; the buffers are left empty. Pure
// functions on caller-owned lists; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessary::query {

// Keeps in `left` the positions also in `right`; returns how many.
std::size_t intersection(std::vector<std::uint32_t>& left, std::span<const std::uint32_t> right);
[[nodiscard]] bool intersection_exists(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right);
// The number of positions in both.
[[nodiscard]] std::uint32_t intersection_count(std::span<const std::uint32_t> left,
                                               std::span<const std::uint32_t> right);
// The three above as plain walks, whatever the lengths: the reference that
// the window path of long lists must agree with.
std::size_t walk_intersection(std::vector<std::uint32_t>& left, std::span<const std::uint32_t> right);
[[nodiscard]] bool walk_intersection_exists(std::span<const std::uint32_t> left, std::span<const std::uint32_t> right);
[[nodiscard]] std::uint32_t walk_intersection_count(std::span<const std::uint32_t> left,
                                                    std::span<const std::uint32_t> right);

// Whether some l, r lie at most `slop` apart.
[[nodiscard]] bool intersection_exists_with_slop(std::span<const std::uint32_t> left,
                                                 std::span<const std::uint32_t> right, std::uint32_t slop);
// The number of right positions matched by the walk (each match moves i
// past every left value up to r); with `update_left`, `left` becomes the
// matched right positions: the phrase end moves to the newest term.
std::uint32_t intersection_count_with_slop(std::vector<std::uint32_t>& left, std::span<const std::uint32_t> right,
                                           std::uint32_t slop, bool update_left);

// The merge that carries spent slop (see above): the number of matched
// pairs; with `update_left`, `left` and `left_slops` become the recorded
// survivors (each with the least slop recorded for it when recorded twice
// in a row), including the unmatched tail within the slop.
std::uint32_t intersection_count_with_carrying_slop(std::vector<std::uint32_t>& left,
                                                    std::vector<std::uint32_t>& left_slops,
                                                    std::span<const std::uint32_t> right, std::uint32_t slop,
                                                    bool update_left, std::vector<std::uint32_t>& positions_buffer,
                                                    std::vector<std::uint32_t>& slops_buffer);

// The carrying merge with `update_left`, given up once it has recorded more
// than `max_recorded` survivors: false then, with `left` and `left_slops` as
// they were. Each merge may record up to |left| x |right| survivors, so a
// long chain of them grows without bound; this lets a caller cap the work.
[[nodiscard]] bool carry_slop_within(std::vector<std::uint32_t>& left, std::vector<std::uint32_t>& left_slops,
                                     std::span<const std::uint32_t> right, std::uint32_t slop,
                                     std::size_t max_recorded, std::vector<std::uint32_t>& positions_buffer,
                                     std::vector<std::uint32_t>& slops_buffer);

}  // namespace tessary::query
