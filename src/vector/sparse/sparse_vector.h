// `SparseVector`: a short list of (dimension, weight) pairs over the open
// space of u32 dimension numbers.
//
// Invariants of every vector built by `from_pairs` (and of every vector that
// `SparseIndex::from_bytes` accepts): `indices` strictly ascending, `values`
// the same length, every weight finite. A default-constructed vector is empty.
//
// A plain value: copyable and movable; const methods are safe from any
// number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "src/vector/sparse/error.h"

namespace quorvex::sparse {

class SparseVector {
 public:
  SparseVector() = default;

  // Sorts the pairs by index (stably, so the first pair given for a repeated
  // index is the one kept; later pairs with that index are dropped unchecked),
  // then refuses the first non-finite kept weight, in index order, with
  // "sparse vector weights must be finite, found {}" (the value as "NaN",
  // "inf", "-inf"). An empty input gives an empty vector.
  [[nodiscard]] static SparseResult<SparseVector> from_pairs(
      std::vector<std::pair<std::uint32_t, float>> pairs);

  [[nodiscard]] std::span<const std::uint32_t> indices() const { return indices_; }
  [[nodiscard]] std::span<const float> values() const { return values_; }
  [[nodiscard]] std::size_t size() const { return indices_.size(); }
  [[nodiscard]] bool empty() const { return indices_.empty(); }

  // Exact equality of both lists (weights compared by value, so -0 == +0).
  friend bool operator==(const SparseVector&, const SparseVector&) = default;

 private:
  friend class SparseIndex;

  // Takes the lists as they are; only the byte reader uses it, and it checks
  // the invariants itself before any vector it built is used.
  SparseVector(std::vector<std::uint32_t> indices, std::vector<float> values)
      : indices_(std::move(indices)), values_(std::move(values)) {}

  std::vector<std::uint32_t> indices_;
  std::vector<float> values_;
};

}  // namespace quorvex::sparse
