/*
 * Renumbers a graph's nodes in breadth-first order over their level-0 links, so that nodes reached
 * together lie close together in memory. `optimize_cache_locality` checks the index and calls
 * `reorder_bfs`, which works out the order and has `apply_reorder` rewrite the storage. The
 * storage knows nothing of the index's entry point, so the two disagree until that is translated
 * as the last step. The mapping returned is indexed by old id and gives the new one; node ids kept
 * elsewhere have to go through it.
 */
#include "src/vector/hnsw/reorder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include <fmt/format.h>

#include "src/vector/hnsw/node_storage.h"

namespace quorvex::hnsw {

Result<std::vector<std::uint32_t>, std::string> NodeStorage::reorder_bfs(
    std::uint32_t entry_point) {
  const std::size_t n = len_;
  if (n == 0) return std::vector<std::uint32_t>{};
  if (entry_point >= n) {
    return make_error(fmt::format("Entry point {} out of bounds (len={})", entry_point, n));
  }
  std::vector<bool> visited(n, false);
  std::vector<std::uint32_t> new_to_old;
  new_to_old.reserve(n);
  // The order list doubles as the queue: every node is appended once, when
  // first reached, and expanded when the cursor gets to it.
  visited[entry_point] = true;
  new_to_old.push_back(entry_point);
  for (std::size_t cursor = 0; cursor < new_to_old.size(); ++cursor) {
    for (const std::uint32_t id : neighbors(new_to_old[cursor])) {
      // The range test keeps a bad link from indexing past `visited`; `apply_reorder` later
      // refuses the same link with an error.
      if (id < n && !visited[id]) {
        visited[id] = true;
        new_to_old.push_back(id);
      }
    }
  }
  // Nodes the walk never reached follow in ascending old id, which makes the list a full
  // permutation. With 4 nodes, entry point 2 and links only between 2 and 0, `new_to_old` is [2,
  // 0, 1, 3] and `old_to_new` becomes [1, 2, 0, 3].
  for (std::uint32_t id = 0; id < n; ++id) {
    if (!visited[id]) new_to_old.push_back(id);
  }
  std::vector<std::uint32_t> old_to_new(n, 0);
  for (std::size_t i = 0; i < n; ++i) old_to_new[new_to_old[i]] = static_cast<std::uint32_t>(i);
  TRY(apply_reorder(new_to_old, old_to_new));
  return old_to_new;
}

// The two mappings must be inverse permutations of 0..n-1. Keeping them so is up to the caller:
// only their sizes and the range of the `new_to_old` entries are checked here.
Result<void, std::string> NodeStorage::apply_reorder(std::span<const std::uint32_t> new_to_old,
                                                     std::span<const std::uint32_t> old_to_new) {
  const std::size_t n = len_;
  if (n == 0) return {};
  if (new_to_old.size() != n || old_to_new.size() != n) {
    return make_error(fmt::format("Reorder mapping has {} and {} entries for {} nodes",
                                  new_to_old.size(), old_to_new.size(), n));
  }
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(n, stride_, &bytes) ||
      bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return make_error(fmt::format("Invalid layout for reorder: {} records of {} bytes overflow",
                                  n, stride_));
  }
  AlignedBuffer area;
  try {
    area = allocate_aligned(bytes);
  } catch (const std::bad_alloc&) {
    return make_error(fmt::format("Allocation failed for reorder: {} bytes", bytes));
  }

  // Everything is built aside first, so any failure below leaves the storage
  // as it was.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t old_id = new_to_old[i];
    if (old_id >= n) return make_error(fmt::format("Reorder maps to node {} of {}", old_id, n));
    std::uint8_t* record = area.get() + i * stride_;
    // The whole record is copied, so everything in it but the links keeps its bytes.
    std::memcpy(record, node_ptr(old_id), stride_);
    std::uint16_t count = 0;
    std::memcpy(&count, record, sizeof(count));
    // A stored count above the link capacity is cut to it, so the rewriting stays inside the link
    // area.
    const std::size_t links = std::min<std::size_t>(count, max_neighbors_);
    for (std::size_t j = 0; j < links; ++j) {
      std::uint8_t* slot = record + neighbors_offset_ + 4 * j;
      std::uint32_t id = 0;
      std::memcpy(&id, slot, sizeof(id));
      if (id >= n) return make_error(fmt::format("Node {} links to node {} of {}", old_id, id, n));
      std::memcpy(slot, &old_to_new[id], sizeof(id));
    }
  }
  // External rows follow their nodes; the rows themselves stay where they are.
  std::vector<const float*> rows;
  if (external_rows_) {
    rows.resize(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = rows_[new_to_old[i]];
  }
  std::vector<float> norms;
  if (!norms_.empty()) {
    norms.assign(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      if (new_to_old[i] < norms_.size()) norms[i] = norms_[new_to_old[i]];
    }
  }
  std::vector<float> cosine_norms;
  if (!cosine_norms_.empty()) {
    cosine_norms.assign(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      if (new_to_old[i] < cosine_norms_.size()) cosine_norms[i] = cosine_norms_[new_to_old[i]];
    }
  }
  std::vector<std::int32_t> sums;
  if (!sq8_sums_.empty()) {
    sums.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (new_to_old[i] < sq8_sums_.size()) sums[i] = sq8_sums_[new_to_old[i]];
    }
  }
  std::optional<UpperNeighborMap> upper;
  if (upper_neighbors_.nodes_with_upper() > 0) {
    const UpperNeighborMap* owned = upper_neighbors_.owned();
    if (owned == nullptr) {
      // Stops with the mapped-region message; nothing has been changed.
      (void)upper_neighbors_.take_owned();
    }
    UpperNeighborMap remapped;
    remapped.reserve(owned->size());
    for (const auto& [old_id, lists] : *owned) {
      if (old_id >= n) continue;
      // Renaming works on a copy, since a bad link found later must leave the storage's own lists
      // unchanged.
      std::vector<std::vector<std::uint32_t>> renamed = lists;
      for (std::vector<std::uint32_t>& list : renamed) {
        for (std::uint32_t& id : list) {
          if (id >= n) return make_error(fmt::format("Node {} links to node {} of {}", old_id, id, n));
          id = old_to_new[id];
        }
      }
      // The key is a node id as well and is renamed along with the links.
      remapped.emplace(old_to_new[old_id], std::move(renamed));
    }
    upper = std::move(remapped);
  }

  // No step from here on returns an error. Replacing the records ends the life of a `RecordView`
  // made earlier, which holds the old address.
  owned_ = std::move(area);
  mapped_.reset();
  // The new area has room for exactly n records, so earlier spare capacity is gone.
  capacity_ = n;
  if (external_rows_) rows_ = std::move(rows);
  if (!norms_.empty()) norms_ = std::move(norms);
  if (!cosine_norms_.empty()) cosine_norms_ = std::move(cosine_norms);
  if (!sq8_sums_.empty()) sq8_sums_ = std::move(sums);
  if (upper.has_value()) upper_neighbors_.replace_owned(std::move(*upper));
  forget_selections();
  return {};
}

Result<std::vector<std::uint32_t>, HNSWError> optimize_cache_locality(HNSWIndex& index) {
  const std::optional<std::uint32_t> entry = index.entry_point();
  if (!entry.has_value()) return make_error(HNSWError(HNSWError::EmptyIndex{}));
  NodeStorage& storage = index.storage();
  if (storage.is_empty()) return std::vector<std::uint32_t>{};
  // `apply_reorder` does not touch the training buffer, so vectors waiting there would not follow
  // their nodes to the new ids.
  if (storage.is_sq8() && !storage.sq8_trained() && !storage.training_buffer().empty()) {
    return make_error(HNSWError::storage(
        "Cannot reorder an SQ8 graph whose vectors are still in the training buffer"));
  }
  Result<std::vector<std::uint32_t>, std::string> old_to_new = storage.reorder_bfs(*entry);
  if (!old_to_new) return make_error(HNSWError::storage(std::move(old_to_new).error()));
  // The walk starts at the entry point, so its new id is 0. On an error above, the index keeps the
  // old id, which still fits the unchanged storage.
  index.set_entry_point((*old_to_new)[*entry]);
  return std::move(*old_to_new);
}

}  // namespace quorvex::hnsw
