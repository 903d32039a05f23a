// The exact side of the store's dense search: query validation, exact
// distances, brute-force scans (plain and filtered) and the conversion of
// (slot, distance) candidates into `SearchResult` and `SearchHit` values,
// plus the per-search option types.
//
// Distances are smaller-is-closer: Euclidean (not squared) for L2,
// 1 - cosine similarity for Cosine (NaN when either norm is 0), the negated
// dot product for InnerProduct. Candidate lists are ordered by distance in
// the IEEE total order with NaN last.
//
// Records whose vector length differs from the store's dimensions (possible
// only after a damaged vectors file) are skipped by the scans: the kernels
// would read past the shorter vector. They stay readable through `get`.
//
// All functions are pure or read the record store through its own locks;
// they may run on any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/common/json_value.h"
#include "src/common/roaring_bitmap.h"
#include "src/common/store_error.h"
#include "src/distance/metric.h"
#include "src/vector/metadata/metadata_filter.h"
#include "src/vector/store/record_store.h"

namespace quorvex::store {

using distance::Metric;
using metadata::MetadataFilter;

// A dense vector value.
struct Vector {
  std::vector<float> data;
};

// Queries of one length, row after row in a block that the caller keeps alive
// for the call (a float32 array of the Python layer). A batch copies each row
// as it searches it instead of the caller copying them all first, which kept
// every pool thread waiting; a row written during the call gives an
// unspecified result for that query, never a crash, since each row is
// checked after its copy.
struct QueryRows {
  const float* values = nullptr;
  std::size_t count = 0;
  std::size_t dimensions = 0;

  [[nodiscard]] std::span<const float> row(std::size_t i) const { return {values + i * dimensions, dimensions}; }
};

// One dense hit: the record's id, its distance and a copy of its metadata
// (an empty object when it has none).
struct SearchResult {
  std::string id;
  float distance = 0.0f;
  Json metadata;
};

// A dense hit as a batch search hands it over: the metadata only when the
// record has some keys (or a value that is not an object), so that the hit
// of a record without metadata allocates nothing beyond its id and its
// reader builds the empty object itself.
struct SearchHit {
  std::string id;
  float distance = 0.0f;
  std::optional<Json> metadata;
};

// Rerank mode of multi-vector queries.
struct Rerank {
  enum class Kind { Off, On, Factor };
  Kind kind = Kind::Off;
  std::size_t factor = 0;  // with Factor

  [[nodiscard]] static Rerank off() { return {}; }
  [[nodiscard]] static Rerank on() { return {Kind::On, 0}; }
  [[nodiscard]] static Rerank with_factor(std::size_t n) { return {Kind::Factor, n}; }
};

struct SearchOptions {
  std::optional<std::size_t> ef_value;
  std::optional<MetadataFilter> filter_value;
  std::optional<float> max_distance_value;
  Rerank rerank_value;

  // Builders: each takes the options by value, sets its field and returns them.
  [[nodiscard]] SearchOptions ef(std::size_t value) && {
    ef_value = value;
    return std::move(*this);
  }
  [[nodiscard]] SearchOptions filter(MetadataFilter value) && {
    filter_value = std::move(value);
    return std::move(*this);
  }
  [[nodiscard]] SearchOptions max_distance(float value) && {
    max_distance_value = value;
    return std::move(*this);
  }
  [[nodiscard]] SearchOptions rerank(Rerank value) && {
    rerank_value = value;
    return std::move(*this);
  }
};

// (slot, distance), nearest first.
using Candidates = std::vector<std::pair<std::size_t, float>>;

// The empty JSON object standing for absent metadata in filter tests.
[[nodiscard]] const Json& default_metadata();

// Checks, first failure reported: k = 0 "Invalid search parameters: k=0.
// Requirement: k > 0"; a length other than `dimensions` "Query dimension
// mismatch: expected {}, got {}"; a NaN or infinite component "Query vector
// contains invalid values (NaN or Infinity)"; a zero query under Cosine
// "Cannot search cosine index with zero vector query".
[[nodiscard]] StoreResult<void> validate_search_query(Metric metric, std::span<const float> query,
                                                      std::uint32_t dimensions, std::size_t k);

// max(ef when given else ef_search, k).
[[nodiscard]] std::size_t compute_effective_ef(std::optional<std::size_t> ef, std::size_t ef_search,
                                               std::size_t k);

// Exact distance of one stored vector; `query_norm` is √norm_squared(query).
// Exact L2 distances are reported as computed (no small-distance rule).
[[nodiscard]] float compute_distance(Metric metric, std::span<const float> query,
                                     std::span<const float> vector, float query_norm);

// Keeps the k nearest pairs in ascending order of distance (IEEE total
// order, NaN last), ties by ascending slot. The scans hand pairs in in
// ascending slot order, so this is the order of a stable sort by distance,
// however many pairs there are.
void select_top_k(Candidates& pairs, std::size_t k);

// Exact scan of every live record; at most k pairs, nearest first.
[[nodiscard]] Candidates brute_force_search(const RecordStore& records,
                                            std::span<const float> query, std::size_t k,
                                            Metric metric);

// The same over the records an index build takes (`enters_index_build`,
// told by `sparse_slots`, the slots holding a sparse vector): what a search
// through the index can return, for a scan that stands in for one.
[[nodiscard]] Candidates brute_force_search_indexable(const RecordStore& records,
                                                      std::span<const float> query, std::size_t k,
                                                      Metric metric, const RoaringBitmap& sparse_slots);

// The slots of `bitmap` that hold a live record: the tombstones removed and
// everything at or past the slot count cut, ascending.
[[nodiscard]] RoaringBitmap live_matches(const RecordStore& records, const RoaringBitmap& bitmap);

// Exact scan of the given slots (ascending, live): at most k pairs, nearest
// first, ties by slot; the records' vectors are borrowed, not copied. With
// the live slots of a bitmap it returns what `brute_force_filtered` returns
// for that bitmap.
[[nodiscard]] Candidates exact_scan_slots(const RecordStore& records, std::span<const float> query,
                                          std::size_t k, Metric metric,
                                          std::span<const std::uint32_t> slots);

// The vectors of some slots copied into one block, row i holding the vector
// of slots[i]: an exact scan of a block reads memory in order instead of
// one scattered record after another.
struct GatheredRows {
  std::uint32_t dimensions = 0;
  std::vector<std::uint32_t> slots;  // ascending
  std::vector<float> values;         // slots.size() × dimensions
  std::vector<float> norms;          // √(v·v) of each row, as Cosine divides by
};

// The given slots (ascending, live) whose vector has `dimensions` values,
// with their vectors copied.
[[nodiscard]] GatheredRows gather_rows(const RecordStore& records, std::uint32_t dimensions,
                                       std::span<const std::uint32_t> slots);

// `exact_scan_slots` over gathered rows: the same pairs, bit for bit, as a
// scan of the slots they were gathered from while those records are
// unchanged. Precondition: query.size() == rows.dimensions.
[[nodiscard]] Candidates exact_scan_rows(const GatheredRows& rows, std::span<const float> query,
                                         std::size_t k, Metric metric);

// The share of a graph's nodes a filter admits above which the graph
// post-filters (its ordinary search, the non-matching hits dropped).
inline constexpr double POST_FILTER_SHARE = 0.4;

// What an exact scan of a filter's matches reads: the records where they
// lie, a kept filter's copy of its matching rows in one block
// (`GatheredRows`), or a kept filter's coded block (`CodedRows`).
enum class ScanSource { Records, Gathered, Codes };

// Whether scoring `matches` vectors of `dimensions` values exactly, read from
// `source`, costs less than a filtered graph search over `graph_nodes` nodes
// at `ef`.
[[nodiscard]] bool exact_scan_is_cheaper(std::uint64_t matches, std::uint32_t dimensions,
                                         std::size_t graph_nodes, std::size_t ef,
                                         ScanSource source = ScanSource::Records);

// Exact scan of the live records admitted by `bitmap` (when given) or by
// `filter` (metadata, or the empty object for a record without).
[[nodiscard]] Candidates brute_force_filtered(const RecordStore& records,
                                              std::span<const float> query, std::size_t k,
                                              Metric metric, const MetadataFilter& filter,
                                              const std::optional<RoaringBitmap>& bitmap);

// One result per candidate whose slot is live, in candidate order.
[[nodiscard]] std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                                const Candidates& candidates);
// The same as `SearchHit`s.
[[nodiscard]] std::vector<SearchHit> slots_to_search_hits(const RecordStore& records,
                                                          const Candidates& candidates);

}  // namespace quorvex::store
