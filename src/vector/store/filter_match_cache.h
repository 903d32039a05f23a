// The live record slots a metadata filter selects, kept for the next
// searches with the same filter.
//
// Answering a filter from the metadata index unions one bitmap per matching
// value: a range over an integer field with a thousand values unions five
// hundred bitmaps at selectivity 0.5, and turning that into the flat bitmap
// a graph search tests took more than half of such a search (measured at
// 100,000 records). Searches repeat filters, so the answer is kept, keyed by
// the filter, the metadata index's generation (which changes at every change
// of the index), the slot count and the tombstone count (liveness is folded
// into the answer), and served again while all four are unchanged.
//
// Ownership: entries are shared, immutable snapshots; a caller keeps one
// alive for as long as it searches with it. Thread safety: every method may
// be called concurrently (one mutex around the entry list, held only to look
// up or insert). Never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "src/common/roaring_bitmap.h"
#include "src/common/slot_bitset.h"
#include "src/vector/metadata/metadata_filter.h"

namespace quorvex::store {

// The live slots a filter selects, in both forms the searches use; or, with
// `answered` false, the fact that the metadata index cannot answer it.
struct FilterMatches {
  bool answered = true;
  RoaringBitmap live;      // for the exact scan, which lists the slots
  std::uint64_t count = 0;  // live.cardinality()
  SlotBitset bits;         // for the graph search's test per node
};

// What an answer depends on besides the filter.
struct FilterMatchKey {
  std::uint64_t index_generation = 0;
  std::uint32_t slot_count = 0;
  std::uint64_t tombstones = 0;
  bool operator==(const FilterMatchKey&) const = default;
};

class FilterMatchCache {
 public:
  // Entries kept; the least recently used one is dropped first. Each costs
  // one bit per slot plus the compressed bitmap.
  static constexpr std::size_t CAPACITY = 8;

  // The cached answer for (filter, key), or `build()`'s, which is then kept
  // (unless the filter nests more than 64 levels: keeping copies it). `build`
  // runs without the cache's lock, so two threads may both build.
  [[nodiscard]] std::shared_ptr<const FilterMatches> get_or_build(
      const metadata::MetadataFilter& filter, const FilterMatchKey& key,
      const std::function<FilterMatches()>& build);

  void clear();

 private:
  struct Entry {
    metadata::MetadataFilter filter;
    FilterMatchKey key;
    std::shared_ptr<const FilterMatches> matches;
  };

  std::mutex mutex_;
  std::vector<Entry> entries_;  // most recently used last
};

}  // namespace quorvex::store
