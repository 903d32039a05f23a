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
// Ownership: plain data once built. Thread safety: `scan` only reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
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

  // Bytes kept per row of `dimensions` values.
  [[nodiscard]] static std::size_t row_bytes(std::uint32_t dimensions) {
    return std::size_t{dimensions} + sizeof(std::uint32_t) * 2 + sizeof(float);
  }

  // `exact_scan_slots` (records, query, k, Metric::L2, slots) for the slots
  // the block was built from, while those records are unchanged.
  // Precondition: query.size() equals the block's dimensions and is finite.
  [[nodiscard]] Candidates scan(const RecordStore& records, std::span<const float> query,
                                std::size_t k) const;

  [[nodiscard]] std::size_t size() const { return slots_.size(); }

 private:
  std::uint32_t dimensions_ = 0;
  double offset_ = 0.0;
  double scale_ = 0.0;
  std::vector<std::uint32_t> slots_;      // ascending
  std::vector<std::uint8_t> codes_;       // size() × dimensions_
  std::vector<std::uint32_t> code_norms_;  // Σ code² per row
  std::vector<float> residuals_;          // per row, rounded up
};

}  // namespace quorvex::store
