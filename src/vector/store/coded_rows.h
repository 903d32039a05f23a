// An exact L2 scan of many rows that reads one byte per value instead of
// four.
//
// The rows are kept as 8-bit codes (one scale and offset for the whole
// block, so the offset cancels in a difference of two coded vectors) with
// each row's residual: the exact distance between the row and what its codes
// stand for. For a query coded the same way, the distance between the two
// code vectors is an exact integer, and the triangle inequality bounds the
// true distance within that distance plus or minus both residuals. The scan
// ranks every row by those bounds, keeps the rows whose lower bound does not
// exceed the k-th smallest upper bound (with a margin for float rounding),
// and measures only those exactly, with the same kernels as the plain scan.
// Every row of the exact top k (ties by slot included) is kept, so the answer
// is the plain scan's, bit for bit, for a fraction of its memory traffic:
// on clustered data a few dozen rows are measured out of thousands.
//
// A block can also be grouped around pivot rows (`grouped`): each group
// keeps its centre, the largest code distance of a row from it and the
// largest residual, which bound from below the distance of every row of the
// group. A scan of a grouped block reads the groups nearest centre first
// and skips a group whose bound exceeds the k-th smallest upper bound found
// so far: none of its rows could have been kept, so the answer is the same,
// bit for bit. A query close to its nearest matches then reads a few groups
// instead of every row; one whose matches all lie about equally far away
// (where the bounds of whole groups are weak) reads the rows of every group.
//
// Each row of a grouped block also has 4-bit codes of its offset from its
// group's centre (one integer step per group, chosen to fit the group's
// spread), half the bytes of its 8-bit codes, with the exact distance
// between its 8-bit codes and what the 4-bit ones stand for. Once k rows
// bound the top k, a group is read by its 4-bit codes first: the distance
// they give, less that distance and the row's residual, bounds the row from
// below, and a row whose bound exceeds the k-th smallest upper bound is
// passed over without reading its 8-bit codes; none of those could have been
// kept. A query whose matches all lie far away then reads about half the
// bytes: in 128 dimensions, rows about 45 apart from the query are bounded
// within about 2 of their distance, and only the few near the k-th one are
// read again in 8 bits.
//
// The rows the bounds keep are narrowed once more before their records are
// read: each is measured from the values its codes stand for, which leaves
// the query's own coding error out of its bounds.
//
// Ownership: plain data once built. Thread safety: `scan` only reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/vector/store/record_store.h"
#include "src/vector/store/search.h"

namespace quorvex::store {

class CodedRows {
 public:
  // The given slots (ascending, live) whose vector has `dimensions` values,
  // coded. Nothing when a value is too large in magnitude for the bounds to
  // hold in float arithmetic, or when the rows hold a single value.
  [[nodiscard]] static std::optional<CodedRows> build(const RecordStore& records,
                                                      std::uint32_t dimensions,
                                                      std::span<const std::uint32_t> slots);

  // Bytes kept per row of `dimensions` values (a grouped block keeps
  // (dimensions + 1) / 2 + 8 more).
  [[nodiscard]] static std::size_t row_bytes(std::uint32_t dimensions) {
    return std::size_t{dimensions} + sizeof(std::uint32_t) * 2 + sizeof(float);
  }

  // `exact_scan_slots` (records, query, k, Metric::L2, slots) for the slots
  // the block was built from, while those records are unchanged.
  // Precondition: query.size() equals the block's dimensions and is finite.
  [[nodiscard]] Candidates scan(const RecordStore& records, std::span<const float> query,
                                std::size_t k) const;

  // A copy whose rows are grouped around at most `groups` pivot rows, each
  // the row farthest from the pivots before it, each row joining its nearest
  // pivot by code distance (the first of equals). Costs about `groups` dot
  // products per row. Its `scan` gives the same answer as this block's.
  [[nodiscard]] CodedRows grouped(std::size_t groups) const;

  // Whether, by the groups alone, fewer than k rows can lie within the
  // groups' median radius of the query: the query sits apart from the rows
  // (in a region that holds too few of them), not among them. A few stray
  // rows near it (a small group) do not count as company. Measures the
  // query against the centres only, a few microseconds. False for a block
  // not grouped and for a query the scan would not code (another length, a
  // value out of range or not finite).
  [[nodiscard]] bool lies_apart(std::span<const float> query, std::size_t k) const;

  // What the groups alone tell of a scan for the query's k nearest, a few
  // microseconds before it: whether the query lies apart (`lies_apart`), and
  // about how many rows the scan would read (every group that may hold a row
  // within the farthest reach of the nearest groups holding k rows). None for
  // a block not grouped and for a query the scan would not code.
  struct Outlook {
    bool apart = false;
    std::size_t rows_read = 0;
  };
  [[nodiscard]] std::optional<Outlook> outlook(std::span<const float> query, std::size_t k) const;

  [[nodiscard]] std::size_t size() const { return slots_.size(); }
  [[nodiscard]] std::size_t group_count() const { return group_radius_.size(); }

 private:
  // The query's codes and Σ code², and its residual (the exact distance
  // between the query and what its codes stand for).
  struct QueryCodes {
    std::vector<std::uint8_t> codes;
    std::int64_t norm = 0;
    double residual = 0.0;
  };
  [[nodiscard]] QueryCodes code_query(std::span<const float> query) const;
  // Whether the scan can code the query: its length, every value finite and in range.
  [[nodiscard]] bool codes_query(std::span<const float> query) const;
  // Each centre's exact squared code distance from the query, in group order.
  [[nodiscard]] std::vector<std::uint32_t> centre_squares(const QueryCodes& query) const;
  // Each centre's code distance from the query (scaled), in group order.
  [[nodiscard]] std::vector<double> centre_distances(const QueryCodes& query) const;

  // The groups of a grouped block, nearest centre first, each read by
  // `read_group` (group, begin, end, the centre's squared code distance)
  // unless its bound shows that none of its rows can reach the top k; the
  // ranges it reports read in full (it returns true) are appended to `read`.
  template <class Bounds, class ReadGroup>
  void read_groups(const QueryCodes& query, double query_slack, double rounding, double absolute,
                   Bounds& bounds, const ReadGroup& read_group,
                   std::vector<std::pair<std::size_t, std::size_t>>& read) const;

  // Of the `count` rows (indices, at least k + 1) whose bounds keep them
  // for the exact measure, those whose distance from the query, measured
  // from what their codes stand for, may still reach the top k (`top`: the
  // scan's k-th smallest upper bound), in order, moved to the front of
  // `rows`; returns how many.
  [[nodiscard]] std::size_t keep_near_decoded(std::span<const float> query, std::size_t k, double rounding,
                                              double absolute, double top, std::uint32_t* rows,
                                              std::size_t count) const;

  // Sets the 4-bit codes of a grouped block's rows (see the opening comment).
  void code_nibbles();

  std::uint32_t dimensions_ = 0;
  double offset_ = 0.0;
  double scale_ = 0.0;
  std::vector<std::uint32_t> slots_;      // ascending (within each group when grouped)
  std::vector<std::uint8_t> codes_;       // size() × dimensions_
  std::vector<std::uint32_t> code_norms_;  // Σ code² per row
  std::vector<float> residuals_;          // per row, rounded up
  double min_residual_ = 0.0;             // of residuals_
  double max_residual_ = 0.0;
  // When grouped: group g holds rows group_begin_[g] .. group_begin_[g + 1].
  std::vector<std::size_t> group_begin_;
  std::vector<std::uint8_t> group_centres_;   // group_count() × dimensions_
  std::vector<std::uint32_t> centre_norms_;   // Σ code² per centre
  std::vector<double> group_radius_;          // largest code distance from the centre, rounded up
  std::vector<float> group_residual_;         // largest residual of a row
  double median_radius_ = 0.0;                // of group_radius_
  // When grouped, group g's step s_g, and row i's 4-bit codes n (row i's
  // 8-bit codes stand close to centre + s_g·(n − 8)): byte j holds n_j low
  // and n_(half + j) high (see nibble_dot.h).
  std::vector<std::uint32_t> group_step_;
  std::vector<std::int64_t> centre_sums_;     // Σ centre codes per group
  std::size_t nibble_half_ = 0;               // bytes per row, (dimensions_ + 1) / 2
  std::vector<std::uint8_t> nibbles_;         // size() × nibble_half_
  std::vector<std::int32_t> nibble_terms_;    // per row: 2·s_g·⟨centre, n⟩ + s_g²·|n − 8|²; empty without 4-bit codes
  std::vector<float> nibble_slack_;           // per row: scale·|codes − what n stands for| + residual, rounded up
  std::vector<float> group_nibble_slack_;     // the largest nibble_slack_ of a group's rows
};

}  // namespace quorvex::store
