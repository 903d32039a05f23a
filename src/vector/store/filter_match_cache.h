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
// An entry also keeps, from its second search on, the matching vectors in
// one block (see `FilterMatches::exact_top_k`): at most MAX_CODED_BYTES or
// MAX_GATHERED_BYTES per entry, so CAPACITY times that in all; a grouped
// coded block adds its rows' 4-bit codes, about half as much again (at 128
// dimensions, 72 bytes per row beside the 140 the cap counts).
//
// Ownership: entries are shared, immutable snapshots; a caller keeps one
// alive for as long as it searches with it. Thread safety: every method may
// be called concurrently (one mutex around the entry list, held only to look
// up or insert). Never fails.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "src/common/roaring_bitmap.h"
#include "src/common/slot_bitset.h"
#include "src/vector/metadata/metadata_filter.h"
#include "src/vector/store/coded_rows.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/search.h"

namespace quorvex::store {

// The live slots a filter selects, in both forms the searches use; or, with
// `answered` false, the fact that the metadata index cannot answer it.
struct FilterMatches {
  bool answered = true;
  RoaringBitmap live;      // for the exact scan, which lists the slots
  std::uint64_t count = 0;  // live.cardinality()
  SlotBitset bits;         // for the graph search's test per node

  // The exact k nearest of the matching records, ties by slot: what
  // `exact_scan_slots` gives for the live slots. A first search with the
  // filter reads the records where they lie; a repeated one (`repeated`,
  // see `note_search`) scans a block built once from the matching vectors:
  // under L2, 8-bit codes of at most MAX_CODED_BYTES (`CodedRows`: a quarter
  // of the memory read, the few rows near the top measured exactly), else a
  // copy of at most MAX_GATHERED_BYTES. A scan of scattered records waits on
  // memory for every row (about twice the time of the copy), and a filter
  // that is searched twice is likely searched again. A block stays valid for
  // as long as the entry is served: a change of any vector takes a new slot,
  // which changes the entry's key. Thread safe.
  [[nodiscard]] Candidates exact_top_k(const RecordStore& records, std::span<const float> query,
                                       std::size_t k, Metric metric, bool repeated) const;

  // What the kept block, once grouped, tells of a coded scan for the query
  // (`CodedRows::outlook`); none before that.
  [[nodiscard]] std::optional<CodedRows::Outlook> scan_outlook(std::span<const float> query,
                                                               std::size_t k) const {
    const std::shared_ptr<const CodedRows> coded = gathered->coded.load();
    if (coded == nullptr) return std::nullopt;
    return coded->outlook(query, k);
  }

  // Counts a search with this answer; true from the second on.
  [[nodiscard]] bool note_search() const {
    return gathered->searches.fetch_add(1, std::memory_order_relaxed) > 0;
  }

  // Whether a repeated search's exact scan reads codes (what the cost of the
  // exact path depends on). A few hundred rows are scanned as a float copy:
  // coding the query and measuring the rows the bounds keep from the records
  // cost a few microseconds whatever the row count, which the copy's scan
  // of so few rows does not (bench/store coded_scan_bench, 128 dimensions:
  // the coded scan took 1.0 to 1.6 times the copy's at 100 rows, 0.9 to 1.3
  // times at 300, 0.5 to 0.9 times at 1,000; through Python, 500 rows lying
  // away from the queries took 20 µs either way).
  [[nodiscard]] bool scans_codes(Metric metric, std::uint32_t dimensions) const {
    return metric == Metric::L2 && count >= MIN_CODED_ROWS &&
           count * CodedRows::row_bytes(dimensions) <= MAX_CODED_BYTES;
  }

  // What an exact scan of these matches reads: a kept block from the second
  // search on (`repeated`), codes when `scans_codes`, else a float copy
  // when it fits in MAX_GATHERED_BYTES; the records where they lie
  // otherwise.
  [[nodiscard]] ScanSource scan_source(Metric metric, std::uint32_t dimensions, bool repeated) const {
    if (!repeated) return ScanSource::Records;
    if (scans_codes(metric, dimensions)) return ScanSource::Codes;
    return count * dimensions * sizeof(float) <= MAX_GATHERED_BYTES ? ScanSource::Gathered
                                                                    : ScanSource::Records;
  }

  // A coded block of MIN_GROUPED_ROWS or more is grouped
  // (`CodedRows::grouped`, about `groups` scans' worth of dot products, one
  // group per ROWS_PER_GROUP rows) by the search that makes its
  // GROUP_AFTER_SCANS-th scan: a filter searched that often is likely
  // searched again, and the build costs about as much as the scans it took
  // to get there. Measured with bench/store coded_scan_bench (128
  // dimensions, 200 clusters, queries near their matches): a grouped scan
  // of 10,000 rows took 18 µs against 62 µs, of 50,000 rows 35 µs against
  // 550 µs; at 1,000 rows and fewer it took longer than the plain scan.
  static constexpr std::size_t MIN_GROUPED_ROWS = 2000;
  static constexpr std::uint32_t GROUP_AFTER_SCANS = 64;
  static constexpr std::size_t ROWS_PER_GROUP = 32;
  static constexpr std::size_t MIN_GROUPS = 16;
  static constexpr std::size_t MAX_GROUPS = 256;
  [[nodiscard]] static std::size_t groups_for(std::size_t rows) {
    return std::clamp(rows / ROWS_PER_GROUP, MIN_GROUPS, MAX_GROUPS);
  }

  static constexpr std::size_t MAX_GATHERED_BYTES = std::size_t{8} << 20;
  static constexpr std::size_t MAX_CODED_BYTES = std::size_t{8} << 20;
  static constexpr std::uint64_t MIN_CODED_ROWS = 500;

  struct Gathered {
    std::atomic<std::uint32_t> searches{0};
    std::once_flag once;
    GatheredRows rows;
    // Set once by `once`, then replaced by its grouped copy (which answers
    // the same); a search holds the block it loaded until it is done.
    std::atomic<std::shared_ptr<const CodedRows>> coded;
    std::atomic<std::uint32_t> coded_scans{0};
    std::once_flag grouped;
  };
  std::unique_ptr<Gathered> gathered = std::make_unique<Gathered>();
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
