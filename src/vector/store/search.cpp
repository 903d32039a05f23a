#include "src/vector/store/search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <limits>

#include "src/common/float_order.h"
#include "src/distance/ops.h"
#include "src/vector/store/indexable.h"

namespace quorvex::store {

namespace {

// How many rows ahead the exact scan of gathered slots loads, and how many
// rows one call of the many-rows kernel measures.
constexpr std::size_t SCAN_PREFETCH = 12;
constexpr std::size_t SCAN_BLOCK = 32;

// The cost model of `exact_scan_is_cheaper`, in units of one float of a
// distance kernel. An exact scan pays per matching row its dimensions plus a
// fixed cost (the row's record and vector are two dependent cache misses); a
// filtered graph search pays, per ef and per level of log2(N), about
// GRAPH_VISITS visits, each its dimensions plus a larger fixed cost (the
// neighbour lists of the two-hop expansion, the visited set, the heaps).
// Measured on 100,000 clustered vectors, ef 100, k 10, one thread, at 32 and
// at 128 dimensions alike: the exact scan costs about 80 ns per matching row
// (0.07 ms at 1,000 rows, 0.85 ms at 10,000); the filtered graph search 0.6
// to 1.5 ms at selectivities from 0.2 % to 10 % when the filter is
// independent of the vectors, but 11 ms (recall 0.94) at 10 % when the
// matching rows lie away from the query. The scan's cost does not depend on
// where the matches lie and its answer is exact, so the crossing is put
// where the scan costs about 1.5 times the best graph case: near 12,000
// matching rows at 128 dimensions and 100,000 nodes (13,500 at 32). Since
// the scan loads rows ahead by blocks, and scans a kept filter's gathered
// block from its second use on, it costs 35 to 60 ns per row where the
// records lie and 20 to 27 ns in the block (0.27 ms at 10,000 rows, against
// 0.8 ms and recall 0.985 for the graph at 5 to 10 % on the same data).
constexpr std::uint64_t EXACT_ROW_OVERHEAD = 512;
constexpr std::uint64_t GRAPH_VISIT_OVERHEAD = 2048;
constexpr double GRAPH_VISITS = 2.1;
// A kept block is read in order, one row after the next, with its Cosine
// norms beside it, so a row costs little more than its dot product: about
// 19 ns at 100 dimensions. On vectors as poorly separated as sentence
// embeddings (200,000 x 100, Cosine, ef 100, one thread) the filtered graph
// search at 10 % took 0.55 to 0.75 ms at recall 0.82 to 0.91, where the
// block's scan of the 18,000 to 20,000 matches took 0.34 to 0.42 ms and is
// exact. A block holds at most 8 MiB, which bounds the rows this favours.
constexpr std::uint64_t GATHERED_ROW_OVERHEAD = 128;
// A kept filter's coded block (`CodedRows`) is read a byte per value, and a
// row costs its dot product over the codes and two bounds: about 11 ns per
// row at 128 dimensions (0.16 ms at 10,000 rows, 0.26 ms at 20,000, where
// the filtered graph search took 0.6 to 0.9 ms, recall 0.90 to 0.995), so
// a quarter of the dimensions plus a fixed cost. Above a selectivity of 0.4
// the graph post-filters, which costs about an unfiltered search while the
// matches lie near the query: the scan is then costed as a plain one, since
// the block's scan of half the rows costs four times that search.
constexpr double CODED_ROW_DIVISOR = 4.0;
constexpr double CODED_ROW_OVERHEAD = 128.0;

// Distance first, then slot: a strict order without ties, so a selection of
// the k smallest keeps the same pairs, in the same order, as a stable sort of
// a slot-ordered list would.
bool pair_less(const std::pair<std::size_t, float>& a, const std::pair<std::size_t, float>& b) {
  const std::weak_ordering by_distance = total_cmp_nan_last(a.second, b.second);
  if (by_distance != 0) return by_distance < 0;
  return a.first < b.first;
}

// Calls f(slot, vector) for every live slot whose vector has `dimensions`
// values, in ascending slot order, with the vectors borrowed under the
// record store's slot lock: no record is copied.
template <class F>
void for_each_live_vector(const RecordStore& records, std::uint32_t dimensions, F&& f) {
  const RoaringBitmap deleted = records.deleted_bitmap();
  const std::uint32_t count = records.slot_count();
  std::vector<std::uint32_t> slots;
  slots.reserve(count);
  for (std::uint32_t slot = 0; slot < count; ++slot) {
    if (!deleted.contains(slot)) slots.push_back(slot);
  }
  records.with_vectors_by_slots(
      slots, [&](std::span<const std::uint32_t> gathered,
                 std::span<const std::span<const float>> vectors) {
        for (std::size_t i = 0; i < gathered.size(); ++i) {
          if (vectors[i].size() == dimensions) f(gathered[i], vectors[i]);
        }
      });
}

}  // namespace

// Never destroyed: a daemon thread may still be searching while the exit
// handlers destroy statics.
const Json& default_metadata() {
  static const Json* const EMPTY = new Json(Json::object());
  return *EMPTY;
}

StoreResult<void> validate_search_query(Metric metric, std::span<const float> query,
                                        std::uint32_t dimensions, std::size_t k) {
  if (k == 0) return make_error(StoreError("Invalid search parameters: k=0. Requirement: k > 0"));
  if (query.size() != dimensions) {
    return make_error(
        StoreError::format("Query dimension mismatch: expected {}, got {}", dimensions, query.size()));
  }
  // One vectorised pass answers both checks for almost every query: a sum of
  // squares is finite only if every value is. Only a non-finite sum (a bad
  // value, or finite values whose squares overflow) needs the scan.
  const float norm_squared = distance::norm_squared(query);
  if (!std::isfinite(norm_squared)) {
    for (const float value : query) {
      if (!std::isfinite(value)) {
        return make_error(StoreError("Query vector contains invalid values (NaN or Infinity)"));
      }
    }
  }
  if (metric == Metric::Cosine && norm_squared == 0.0f) {
    return make_error(StoreError("Cannot search cosine index with zero vector query"));
  }
  return {};
}

std::size_t compute_effective_ef(std::optional<std::size_t> ef, std::size_t ef_search,
                                 std::size_t k) {
  return std::max(ef.value_or(ef_search), k);
}

float compute_distance(Metric metric, std::span<const float> query, std::span<const float> vector,
                       float query_norm) {
  switch (metric) {
    case Metric::Cosine:
      return distance::cosine_distance_precomputed(query, vector, query_norm);
    case Metric::InnerProduct:
      return -distance::dot_product(query, vector);
    case Metric::L2:
      break;
  }
  return distance::l2_distance(query, vector);
}

void select_top_k(Candidates& pairs, std::size_t k) {
  // A heap of the k smallest (one comparison per pair for most of them)
  // rather than a full partition of every pair.
  if (k < pairs.size()) {
    std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(k), pairs.end(),
                      pair_less);
    pairs.resize(k);
    return;
  }
  std::sort(pairs.begin(), pairs.end(), pair_less);
}

namespace {

template <class Takes>
Candidates scan_live(const RecordStore& records, std::span<const float> query, std::size_t k, Metric metric,
                     const Takes& takes) {
  Candidates pairs;
  if (records.len() == 0) return pairs;
  const float query_norm = std::sqrt(distance::norm_squared(query));
  pairs.reserve(records.len());
  for_each_live_vector(records, static_cast<std::uint32_t>(query.size()),
                       [&](std::uint32_t slot, std::span<const float> vector) {
                         if (!takes(slot, vector)) return;
                         pairs.emplace_back(slot, compute_distance(metric, query, vector, query_norm));
                       });
  select_top_k(pairs, k);
  return pairs;
}

}  // namespace

Candidates brute_force_search(const RecordStore& records, std::span<const float> query,
                              std::size_t k, Metric metric) {
  return scan_live(records, query, k, metric, [](std::uint32_t, std::span<const float>) { return true; });
}

Candidates brute_force_search_indexable(const RecordStore& records, std::span<const float> query, std::size_t k,
                                        Metric metric, const RoaringBitmap& sparse_slots) {
  return scan_live(records, query, k, metric, [&](std::uint32_t slot, std::span<const float> vector) {
    return enters_index_build(vector, query.size(), sparse_slots.contains(slot));
  });
}

RoaringBitmap live_matches(const RecordStore& records, const RoaringBitmap& bitmap) {
  RoaringBitmap live = bitmap;
  live -= records.deleted_bitmap();
  const std::uint32_t count = records.slot_count();
  const std::optional<std::uint32_t> largest = live.maximum();
  if (largest.has_value() && *largest >= count) {
    RoaringBitmap beyond;
    beyond.add_range_closed(count, *largest);
    live -= beyond;
  }
  return live;
}

namespace {

// The k nearest of the rows handed to `offer`, kept as a max-heap under
// pair_less: one comparison per row for most rows, and no list of every
// matching row.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) {}

  void offer(std::size_t slot, float d) {
    // Most rows of a scan are farther than the k-th best: one plain
    // comparison turns them away (false for a NaN on either side, which the
    // full order then ranks).
    if (d > worst_) return;
    keep(slot, d);
  }

  [[nodiscard]] Candidates take() && {
    std::sort_heap(best_.begin(), best_.end(), PairLess{});
    return std::move(best_);
  }

 private:
  // The heap's order as a type, so that the heap steps inline it.
  struct PairLess {
    bool operator()(const std::pair<std::size_t, float>& a,
                    const std::pair<std::size_t, float>& b) const {
      return pair_less(a, b);
    }
  };

  // Out of line, so that `offer`'s common rejection stays small enough to
  // inline into the scan loops.
  [[gnu::noinline]] void keep(std::size_t slot, float d) {
    const std::pair<std::size_t, float> pair(slot, d);
    if (best_.size() < k_) {
      best_.push_back(pair);
      std::push_heap(best_.begin(), best_.end(), PairLess{});
    } else if (pair_less(pair, best_.front())) {
      std::pop_heap(best_.begin(), best_.end(), PairLess{});
      best_.back() = pair;
      std::push_heap(best_.begin(), best_.end(), PairLess{});
    } else {
      return;
    }
    if (best_.size() == k_) worst_ = best_.front().second;
  }

  std::size_t k_;
  Candidates best_;
  // The k-th best distance once k rows are kept; until then nothing is
  // farther than it.
  float worst_ = std::numeric_limits<float>::infinity();
};

// Measures `rows` (each query.size() values) and offers them with their
// slots, with the bits `compute_distance` gives. Under Cosine `norms`, when
// not empty, holds √(v·v) of each row (what the distance would compute).
void measure_block(Metric metric, std::span<const float> query, float query_norm,
                   std::span<const float* const> rows, std::span<const std::uint32_t> slots,
                   std::span<const float> norms, std::span<float> values, TopK& best) {
  switch (metric) {
    case Metric::L2:
      distance::l2_distance_squared_rows(query, rows, values);
      for (std::size_t j = 0; j < rows.size(); ++j) best.offer(slots[j], std::sqrt(values[j]));
      return;
    case Metric::InnerProduct:
      distance::dot_product_rows(query, rows, values);
      for (std::size_t j = 0; j < rows.size(); ++j) best.offer(slots[j], -values[j]);
      return;
    case Metric::Cosine:
      break;
  }
  // The rows form measures several rows per pass over the query, the
  // single kernel one; both give the same bits.
  distance::dot_product_rows(query, rows, values);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    const float norm = norms.empty()
                           ? std::sqrt(distance::norm_squared({rows[j], query.size()}))
                           : norms[j];
    best.offer(slots[j], distance::cosine_from_dot(values[j], query_norm, norm));
  }
}

}  // namespace

Candidates exact_scan_slots(const RecordStore& records, std::span<const float> query,
                            std::size_t k, Metric metric, std::span<const std::uint32_t> slots) {
  if (k == 0) return {};
  const float query_norm = std::sqrt(distance::norm_squared(query));
  const std::size_t row_bytes = query.size() * sizeof(float);
  TopK best(k);
  records.with_vectors_by_slots(
      slots, [&](std::span<const std::uint32_t> gathered,
                 std::span<const std::span<const float>> vectors) {
        const std::size_t n = gathered.size();
        const auto prefetch_row = [&](std::size_t i) {
          // Every line of the row: the rows lie apart in memory, so the
          // processor would otherwise wait for each line in turn.
          const char* row = reinterpret_cast<const char*>(vectors[i].data());
          for (std::size_t offset = 0; offset < row_bytes; offset += 64) {
            __builtin_prefetch(row + offset, 0, 3);
          }
        };
        for (std::size_t i = 0; i < std::min(n, SCAN_PREFETCH); ++i) prefetch_row(i);
        std::array<const float*, SCAN_BLOCK> rows{};
        std::array<std::uint32_t, SCAN_BLOCK> row_slots{};
        std::array<float, SCAN_BLOCK> values{};
        for (std::size_t start = 0; start < n; start += SCAN_BLOCK) {
          const std::size_t end = std::min(n, start + SCAN_BLOCK);
          std::size_t count = 0;
          for (std::size_t i = start; i < end; ++i) {
            if (i + SCAN_PREFETCH < n) prefetch_row(i + SCAN_PREFETCH);
            if (vectors[i].size() != query.size()) continue;
            rows[count] = vectors[i].data();
            row_slots[count] = gathered[i];
            ++count;
          }
          measure_block(metric, query, query_norm, {rows.data(), count},
                        {row_slots.data(), count}, {}, values, best);
        }
      });
  return std::move(best).take();
}

GatheredRows gather_rows(const RecordStore& records, std::uint32_t dimensions,
                         std::span<const std::uint32_t> slots) {
  GatheredRows out;
  out.dimensions = dimensions;
  records.with_vectors_by_slots(
      slots, [&](std::span<const std::uint32_t> gathered,
                 std::span<const std::span<const float>> vectors) {
        out.slots.reserve(gathered.size());
        out.values.reserve(gathered.size() * dimensions);
        out.norms.reserve(gathered.size());
        for (std::size_t i = 0; i < gathered.size(); ++i) {
          if (vectors[i].size() != dimensions) continue;
          out.slots.push_back(gathered[i]);
          out.values.insert(out.values.end(), vectors[i].begin(), vectors[i].end());
          out.norms.push_back(std::sqrt(distance::norm_squared(vectors[i])));
        }
      });
  return out;
}

Candidates exact_scan_rows(const GatheredRows& rows, std::span<const float> query, std::size_t k,
                           Metric metric) {
  if (k == 0) return {};
  const float query_norm = std::sqrt(distance::norm_squared(query));
  const std::size_t dims = rows.dimensions;
  const std::size_t n = rows.slots.size();
  TopK best(k);
  std::array<const float*, SCAN_BLOCK> pointers{};
  std::array<float, SCAN_BLOCK> values{};
  for (std::size_t start = 0; start < n; start += SCAN_BLOCK) {
    const std::size_t count = std::min(n - start, SCAN_BLOCK);
    for (std::size_t j = 0; j < count; ++j) pointers[j] = rows.values.data() + (start + j) * dims;
    measure_block(metric, query, query_norm, {pointers.data(), count},
                  {rows.slots.data() + start, count}, {rows.norms.data() + start, count}, values,
                  best);
  }
  return std::move(best).take();
}

bool exact_scan_is_cheaper(std::uint64_t matches, std::uint32_t dimensions,
                           std::size_t graph_nodes, std::size_t ef, ScanSource source) {
  // In double precision: a huge ef or match count must not wrap around.
  if (static_cast<double>(matches) > POST_FILTER_SHARE * static_cast<double>(graph_nodes)) {
    source = ScanSource::Records;
  }
  double row = static_cast<double>(std::uint64_t{dimensions} + EXACT_ROW_OVERHEAD);
  if (source == ScanSource::Codes) {
    row = static_cast<double>(dimensions) / CODED_ROW_DIVISOR + CODED_ROW_OVERHEAD;
  } else if (source == ScanSource::Gathered) {
    row = static_cast<double>(std::uint64_t{dimensions} + GATHERED_ROW_OVERHEAD);
  }
  const double exact = static_cast<double>(matches) * row;
  const double graph = GRAPH_VISITS * static_cast<double>(ef) *
                       std::log2(static_cast<double>(graph_nodes) + 2.0) *
                       static_cast<double>(std::uint64_t{dimensions} + GRAPH_VISIT_OVERHEAD);
  return exact <= graph;
}

Candidates brute_force_filtered(const RecordStore& records, std::span<const float> query,
                                std::size_t k, Metric metric, const MetadataFilter& filter,
                                const std::optional<RoaringBitmap>& bitmap) {
  if (bitmap.has_value()) {
    const std::vector<std::uint32_t> slots = live_matches(records, *bitmap).to_vector();
    return exact_scan_slots(records, query, k, metric, slots);
  }
  // The filter is tested on borrowed metadata (no record is copied); the
  // matching slots are then scanned like a bitmap's.
  const RoaringBitmap deleted = records.deleted_bitmap();
  std::vector<std::uint32_t> matching;
  records.for_each_metadata([&](std::uint32_t slot, const std::optional<Json>& metadata) {
    if (deleted.contains(slot)) return;
    if (filter.matches(metadata.has_value() ? *metadata : default_metadata())) {
      matching.push_back(slot);
    }
  });
  return exact_scan_slots(records, query, k, metric, matching);
}

namespace {

// One hit per candidate whose slot is live, made by `make(id, distance,
// metadata)` from the record's moved-out copies.
template <class Hit, class Make>
std::vector<Hit> slots_to_hits(const RecordStore& records, const Candidates& candidates,
                               RecordStore::EmptyMetadata empty, Make make) {
  std::vector<std::uint32_t> slots;
  std::vector<float> distances;
  slots.reserve(candidates.size());
  distances.reserve(candidates.size());
  for (const auto& [slot, distance] : candidates) {
    if (slot > UINT32_MAX) continue;
    slots.push_back(static_cast<std::uint32_t>(slot));
    distances.push_back(distance);
  }
  auto fields = records.get_result_fields_by_slots(slots, empty);
  std::vector<Hit> hits;
  hits.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!fields[i].has_value()) continue;
    hits.push_back(make(std::move(fields[i]->first), distances[i], std::move(fields[i]->second)));
  }
  return hits;
}

}  // namespace

std::vector<SearchResult> slots_to_search_results(const RecordStore& records,
                                                  const Candidates& candidates) {
  return slots_to_hits<SearchResult>(
      records, candidates, RecordStore::EmptyMetadata::Copy,
      [](std::string&& id, float distance, std::optional<Json>&& metadata) {
        return SearchResult{std::move(id), distance,
                            metadata.has_value() ? std::move(*metadata) : Json::object()};
      });
}

std::vector<SearchHit> slots_to_search_hits(const RecordStore& records,
                                            const Candidates& candidates) {
  return slots_to_hits<SearchHit>(
      records, candidates, RecordStore::EmptyMetadata::Omit,
      [](std::string&& id, float distance, std::optional<Json>&& metadata) {
        return SearchHit{std::move(id), distance, std::move(metadata)};
      });
}

}  // namespace quorvex::store
