// `VectorEngineView`: the read interface through which the store's search
// paths and query planner see the vector index, and its hit type. Search
// errors are the store's `StoreError`, carrying the display text of the
// vector index's error as the message.
//
// Thread safety: implementations are immutable snapshots (or guard their
// mutable parts themselves); every operation may be called from any number
// of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/common/result.h"
#include "src/common/store_error.h"
#include "src/vector/hnsw/filtered_search.h"

namespace quorvex::hnsw {

// One hit handed to the store: the record slot and the reported distance.
struct EngineSearchResult {
  std::uint32_t slot = 0;
  float distance = 0.0f;

  friend bool operator==(const EngineSearchResult&, const EngineSearchResult&) = default;
};

class VectorEngineView {
 public:
  virtual ~VectorEngineView() = default;

  // Node count of every segment of the view.
  [[nodiscard]] virtual std::size_t len() const = 0;
  [[nodiscard]] virtual std::size_t frozen_count() const = 0;
  [[nodiscard]] virtual std::size_t mutable_len() const = 0;
  [[nodiscard]] virtual std::size_t segment_capacity() const = 0;
  // Bytes held by every segment: node storage and node-to-slot tables.
  [[nodiscard]] virtual std::size_t total_memory() const = 0;
  // At most k hits over every segment, ascending by distance.
  [[nodiscard]] virtual Result<std::vector<EngineSearchResult>, StoreError> search(
      std::span<const float> query, std::size_t k, std::size_t ef) const = 0;
  // As `search`, restricted to record slots that satisfy `predicate`.
  [[nodiscard]] virtual Result<std::vector<EngineSearchResult>, StoreError> search_with_filter(
      std::span<const float> query, std::size_t k, std::size_t ef,
      const SlotPredicate& predicate) const = 0;
  // As `search`, restricted to the record slots set in `slots`: the same
  // hits as a predicate testing that bitmap, each test inlined.
  [[nodiscard]] virtual Result<std::vector<EngineSearchResult>, StoreError> search_with_filter(
      std::span<const float> query, std::size_t k, std::size_t ef,
      const SlotBitset& slots) const = 0;
  [[nodiscard]] virtual bool is_empty() const { return len() == 0; }

 protected:
  VectorEngineView() = default;
  VectorEngineView(const VectorEngineView&) = default;
  VectorEngineView& operator=(const VectorEngineView&) = default;
};

}  // namespace quorvex::hnsw
