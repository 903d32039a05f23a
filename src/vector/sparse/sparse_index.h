// `SparseIndex`: the inverted index of a store's sparse vectors, keyed by
// record slot, with exact dot-product top-k search.
//
// For every slot that holds a vector and every (dimension, weight) pair of
// that vector, the dimension's posting list holds (slot, weight). Posting
// lists keep insertion order (removal keeps the order of the rest); a list
// holds at most one element per slot, and no dimension maps to an empty list.
// Byte layout of `to_bytes` / `from_bytes`: docs/format/sparse_index.md.
//
// Result order: best score first. Scores tie-break inside the top-k
// selection by slot (the higher slot wins the last place), but the order of
// equal scores within the returned list is unspecified, as the maps'
// iteration order is (see slot_hash.h). Nothing else depends on map order.
//
// Thread safety: none inside. Const methods (searches, `to_bytes`, the
// accessors) may run concurrently with each other; every mutating method
// needs exclusive access. The store guards the index with its own
// reader-writer lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "src/common/roaring_bitmap.h"
#include "src/vector/sparse/error.h"
#include "src/vector/sparse/slot_hash.h"
#include "src/vector/sparse/sparse_vector.h"

namespace quorvex::sparse {

struct PostingElement {
  std::uint32_t id;  // record slot
  float weight;

  friend bool operator==(const PostingElement&, const PostingElement&) = default;
};

struct PostingList {
  std::vector<PostingElement> elements;

  friend bool operator==(const PostingList&, const PostingList&) = default;
};

// One search hit: a record slot and its dot product with the query.
struct SlotScore {
  std::uint32_t slot;
  float score;

  friend bool operator==(const SlotScore&, const SlotScore&) = default;
};

using ScoreMap = SlotMap<float>;

// The k best entries of `scores`, best first, leaving out NaN scores (an
// overflow of opposite infinities). Selection ranks by score (-0 equal to
// +0), a tie going to the higher slot; the survivors are then sorted by
// score descending under the IEEE total order (+inf, ..., -inf), equal
// scores in unspecified order.
// Any k is accepted: memory is bounded by the number of entries, not by k.
[[nodiscard]] std::vector<SlotScore> top_k_from_scores(ScoreMap scores, std::size_t k);

class SparseIndex {
 public:
  SparseIndex() = default;

  // Stores `vector` under `slot`, replacing whatever the slot held.
  void insert(std::uint32_t slot, const SparseVector& vector);
  // Drops the slot's vector and its posting elements; no effect when the slot
  // holds none.
  void remove(std::uint32_t slot);
  // Moves a slot's vector and postings to `new_slot`, each posting element
  // keeping its place in its list. No effect when `old_slot` holds nothing.
  // Callers pass a freshly assigned `new_slot`; one that already holds a
  // vector loses it first, so the index stays consistent either way.
  void remap_slot(std::uint32_t old_slot, std::uint32_t new_slot);
  // Renumbers after a store compaction: slots with an entry in `old_to_new`
  // move to their new number, all others are dropped.
  void compact(const absl::flat_hash_map<std::uint32_t, std::uint32_t>& old_to_new);

  // The at most k slots with the highest dot product with `query`, best
  // first. Only slots sharing a dimension with the query are candidates (a
  // score that cancels to 0 still counts). Scores accumulate in f32 in query
  // order (ascending dimension), then posting order, so a given index and
  // query always give bit-identical scores.
  [[nodiscard]] std::vector<SlotScore> search(const SparseVector& query, std::size_t k) const;
  // The same restricted to the slots of `allowed`: other slots are skipped
  // while walking the postings, so the k best allowed slots come back
  // however many better slots are excluded.
  [[nodiscard]] std::vector<SlotScore> search_filtered(const SparseVector& query, std::size_t k,
                                                       const RoaringBitmap& allowed) const;

  // The blob of docs/format/sparse_index.md. Fails only if the encoder does.
  [[nodiscard]] SparseResult<std::vector<std::uint8_t>> to_bytes() const;
  // Reads a blob, trusting nothing in it: malformed or truncated bytes give
  // "SparseIndex deserialize: <what was wrong>"; a stored vector breaking
  // the invariants of `SparseVector` gives "Corrupted SparseIndex: vector at
  // slot {} has mismatched lengths" / "... has unsorted indices" / "... has
  // non-finite weight". The stored vector count is ignored. Posting lists are
  // taken as stored.
  [[nodiscard]] static SparseResult<SparseIndex> from_bytes(std::span<const std::uint8_t> bytes);

  // Number of slots holding a vector.
  [[nodiscard]] std::size_t len() const { return vectors_.size(); }
  [[nodiscard]] bool is_empty() const { return vectors_.empty(); }
  // Number of dimensions with a posting list.
  [[nodiscard]] std::size_t dimension_count() const { return postings_.size(); }
  // Calls f(slot) for every slot holding a vector, in unspecified order.
  template <class F>
  void for_each_slot(F&& f) const {
    for (const auto& entry : vectors_) f(entry.first);
  }
  // Borrowed views, valid until the next mutation; null when absent.
  [[nodiscard]] const SparseVector* vector(std::uint32_t slot) const;
  [[nodiscard]] const PostingList* posting_list(std::uint32_t dimension) const;

 private:
  // Scores the slots that share a dimension with `query` and pass `accept`,
  // then selects the k best. Large walks accumulate into a per-thread array
  // indexed by slot rather than a hash map; each slot's sum is formed in the
  // same order either way, so the path taken changes no score and no
  // selection, only the order of equal scores.
  template <class Accept>
  std::vector<SlotScore> search_with(const SparseVector& query, std::size_t k,
                                     std::size_t max_candidates, Accept accept) const;
  void note_slot(std::uint32_t slot) { slot_bound_ = std::max<std::uint64_t>(slot_bound_, std::uint64_t{slot} + 1); }

  SlotMap<PostingList> postings_;
  SlotMap<SparseVector> vectors_;
  // One past the highest slot that any posting element has named since the
  // index was built, read or compacted (removals leave it): it sizes the
  // score array of a search.
  std::uint64_t slot_bound_ = 0;
};

}  // namespace quorvex::sparse
