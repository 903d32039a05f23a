// Filtered k-nearest-neighbour search over one HNSW graph.
//
// A filtered search returns the k nearest nodes whose record slot satisfies
// a predicate. It samples the predicate's selectivity on at most 100 nodes
// (1,000 for a bitmap filter)
// and then either post-filters (ordinary searches for more candidates than
// asked for, doubling the fetch while too few survive) or runs ACORN-1: layer
// searches whose neighbour collector lists only matching nodes, reaching
// them through non-matching neighbours (two hops), so non-matching nodes are
// never scored. Small graphs (at most 1,000 nodes) and permissive predicates
// (sampled selectivity above 0.4) are post-filtered. When ACORN-1 finds fewer
// than k, an exact scan of every node (measuring only the matching ones)
// answers instead.
//
// Predicates: the store hands a `SlotPredicate` over record slots. Inside a
// graph it is applied to the slot value stored in a node (what
// `NodeStorage::slot` and `SearchResult::id` give): the record slot in a
// frozen graph, the node's own id in a mutable graph, which the mutable
// segment translates through its slot table before calling the store's
// predicate. A predicate may be called from several pool threads at once and
// must neither throw nor start a search itself (a nested search on one
// thread throws InvariantViolation).
//
// Thread safety: everything here only reads the graph; the caller keeps it
// from changing (a frozen graph, or the mutable cell's shared lock).
//
// Errors: the argument errors of `validate_search_params` (also on an empty
// graph), VectorNotFound from an SQ8 graph that cannot produce a vector.
// Nothing here sizes a buffer by k or ef, so any value of either is safe.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/common/result.h"
#include "src/common/slot_bitset.h"
#include "src/vector/hnsw/error.h"
#include "src/vector/hnsw/index.h"
#include "src/vector/hnsw/layer_search.h"
#include "src/vector/hnsw/node_storage.h"
#include "src/vector/hnsw/search_workset.h"
#include "src/vector/hnsw/types.h"

namespace quorvex::hnsw {

// The store's predicate over record slots; shared by every segment search of
// one query and called concurrently from pool threads.
using SlotPredicate = std::function<bool(std::uint32_t)>;

// A borrowed callable from a node's slot value to bool. It does not own the
// callable, which must outlive every use; copying is free.
class NodePredicate {
 public:
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, NodePredicate> &&
             std::is_invocable_r_v<bool, const F&, std::uint32_t>)
  NodePredicate(const F& f)  // NOLINT: a borrowed view, converts like a reference
      : object_(&f), call_([](const void* o, std::uint32_t v) -> bool {
          return (*static_cast<const F*>(o))(v);
        }) {}

  bool operator()(std::uint32_t slot_value) const { return call_(object_, slot_value); }

 private:
  const void* object_;
  bool (*call_)(const void*, std::uint32_t);
};

// How the filtered search tests one node: `node(storage, id)` for a node id
// met in the graph, `value(v)` for the slot value of a hit. The generic form
// reads the node's slot value from its record and calls a `NodePredicate`.
struct SlotValueFilter {
  static constexpr bool READS_NODE_RECORD = true;
  NodePredicate predicate;
  bool node(const NodeStorage& storage, std::uint32_t id) const {
    return predicate(storage.slot(id));
  }
  bool value(std::uint32_t slot_value) const { return predicate(slot_value); }
};

// A flat bitmap of record slots tested inline (no call through a pointer,
// no lock; the store folds liveness into the bitmap when it builds it). A
// frozen graph's nodes hold their record slots; `node_slots` is the same
// mapping as one compact array (node id -> slot), so a test reads 4 bytes
// of a small array instead of a line of a node record.
struct FrozenBitsetFilter {
  static constexpr bool READS_NODE_RECORD = false;
  const SlotBitset* bits;
  std::span<const std::uint32_t> node_slots;
  bool node(const NodeStorage& /*storage*/, std::uint32_t id) const {
    return id < node_slots.size() && bits->contains(node_slots[id]);
  }
  bool value(std::uint32_t slot_value) const { return bits->contains(slot_value); }
};

// The same for a mutable graph, whose nodes hold their own ids as slot
// values (insertion writes them so): a node's record slot is slots[id], and
// a node beyond the slot table stands for no record.
struct MutableBitsetFilter {
  static constexpr bool READS_NODE_RECORD = false;
  const SlotBitset* bits;
  std::span<const std::uint32_t> slots;
  bool node(const NodeStorage& /*storage*/, std::uint32_t id) const { return value(id); }
  bool value(std::uint32_t slot_value) const {
    return slot_value < slots.size() && bits->contains(slots[slot_value]);
  }
};

// Sampled fraction of matching nodes: n = min(N, 100) nodes with ids 0, t,
// 2t, …, (n−1)·t where t = max(⌊N/n⌋, 1), the predicate applied to each
// node's slot value; c/n in single precision. 1.0 for an empty graph. A
// bitmap filter, whose test costs a load and a bit test, is sampled the same
// way on n = min(N, 1,000) nodes.
[[nodiscard]] float estimate_selectivity(const HNSWIndex& index, NodePredicate predicate);
[[nodiscard]] float estimate_selectivity(const HNSWIndex& index, const FrozenBitsetFilter& filter);
[[nodiscard]] float estimate_selectivity(const HNSWIndex& index, const MutableBitsetFilter& filter);

enum class FilterStrategy { PostFilter, Acorn };

// Post-filtering when the graph has at most 1,000 nodes or the selectivity
// is above 0.4 (in single precision), ACORN-1 otherwise.
[[nodiscard]] FilterStrategy choose_filter_strategy(std::size_t node_count, float selectivity);

// The fetch sizes of post-filtering. The first search fetches J = min(F, N)
// hits with ef′ = max(ef, J), where F = max(⌈k·f⌉, 10·k) and f =
// 1/max(s, 0.01), ⌈k·f⌉ computed in single precision and converted
// saturating. A retry sets J ← min(F, N) for a larger F (`advance`) and
// searches with ef = J; the search takes the one sized by the match rate.
// A retry is possible while F < N; one is made while
// `post_filter_needs_wider_search` says so. The first search's ef follows the
// selectivity alone: a fixed floor of several hundred made a search at
// selectivity 0.5 cost four times an unfiltered one for no recall it needed,
// and a retry still widens the search when too few hits match. All
// arithmetic saturates, so k up to 2^64 − 1 is safe.
class PostFilterSchedule {
 public:
  PostFilterSchedule(std::size_t k, std::size_t ef, float selectivity, std::size_t node_count);

  [[nodiscard]] std::size_t fetch() const { return fetch_; }
  [[nodiscard]] std::size_t ef() const { return ef_; }
  [[nodiscard]] bool can_retry() const { return target_ < node_count_; }
  // F ← 2·J, J ← min(F, N), ef = J.
  void advance();
  // The retry after a search whose `fetch()` hits held `matched` matching
  // ones: F ← max(2·J, ⌈2·k·J / max(matched, 1)⌉), J ← min(F, N), ef = J.
  // At the match rate seen near the query, that fetch holds about 2·k
  // matches, k of them in its near half. A query whose neighbourhood holds
  // no match (an attribute that selects the half of the data lying away
  // from it) otherwise widened 100, 200, 400, 800, 1,600 hits, one search
  // after another, where one search of 2,000 hits finds the same matches for
  // 40 % less work.
  void advance(std::size_t matched);

 private:
  std::size_t k_;
  std::size_t node_count_;
  std::size_t target_;  // F
  std::size_t fetch_;   // J
  std::size_t ef_;
};

// Whether a post-filtered answer needs the next, wider search of the
// schedule (while one is possible): fewer than k of the `fetched` hits
// passed (`kept`), or the k-th passed from the far half of them (`reach`
// hits were looked at to keep k). The far end of a search's hits is where
// it is least complete, its beam having been full there, so matches found
// only there may not be the nearest ones. Measured on 100,000 clustered
// vectors with an attribute that selects half of them lying together away
// from most queries (k 10, ef 100): recall 0.978 with the first rule alone,
// 0.994 with both, for about 1.5 times the work on that filter; a filter
// independent of the vectors keeps its k-th match near position 2k and
// rarely widens.
[[nodiscard]] bool post_filter_needs_wider_search(std::size_t kept, std::size_t k,
                                                  std::size_t reach, std::size_t fetched);

// What ACORN-1 needs of a graph's links: a node's neighbour ids at a level.
template <class S>
concept AcornNeighborStorage = requires(const S& s, std::uint32_t id, std::size_t level) {
  { s.neighbors_at_level_cow(id, level) } -> std::same_as<NeighborsCow>;
};

// The default of `collect_matching_neighbors`: loads nothing ahead.
struct NoPrefetch {
  void operator()(std::uint32_t /*id*/) const {}
};

// Lists into `out` (emptied first) up to m matching, unvisited nodes around
// `source` at `level`: each unvisited neighbour in stored order is listed
// when it matches; a non-matching one is passed through, listing its own
// unvisited, matching neighbours not yet listed. Stops as soon as `out`
// holds m ids. Non-matching nodes are never listed or marked. `matches` is a
// predicate over node ids. `prefetch` (id) may start loading what `matches`
// reads for an id, or the id's own neighbour list; it is called for every
// in-range id of the source's list before that list is tested, and
// `prefetch_second` likewise for every id of a second-hop list, so memory
// reads overlap instead of waiting one after another. Neither changes what
// is listed.
template <AcornNeighborStorage S, class P, class F, class G, class List>
void collect_matching_neighbors(const S& storage, std::uint32_t source, std::size_t level,
                                const VisitedList& visited, const P& matches, std::size_t m,
                                List& out, const F& prefetch,
                                const G& prefetch_second) {
  out.clear();
  // Links to ids at or above the node count (a damaged segment file) are
  // treated as missing.
  const auto in_range = [&storage](std::uint32_t id) {
    if constexpr (requires { storage.len(); }) {
      return id < storage.len();
    } else {
      return true;
    }
  };
  const NeighborsCow direct = storage.neighbors_at_level_cow(source, level);
  for (const std::uint32_t n : direct) {
    if (in_range(n)) prefetch(n);
  }
  for (const std::uint32_t n : direct) {
    if (!in_range(n) || visited.contains(n)) continue;
    if (matches(n)) {
      out.push_back(n);
      if (out.size() >= m) return;
      continue;
    }
    const NeighborsCow second = storage.neighbors_at_level_cow(n, level);
    for (const std::uint32_t w : second) {
      if (in_range(w)) prefetch_second(w);
    }
    for (const std::uint32_t w : second) {
      if (!in_range(w) || visited.contains(w) || !matches(w)) continue;
      if (std::find(out.begin(), out.end(), w) != out.end()) continue;
      out.push_back(w);
      if (out.size() >= m) return;
    }
  }
}

// The same with one prefetch for both hops (none by default).
template <AcornNeighborStorage S, class P, class List, class F = NoPrefetch>
void collect_matching_neighbors(const S& storage, std::uint32_t source, std::size_t level,
                                const VisitedList& visited, const P& matches, std::size_t m,
                                List& out, const F& prefetch = F{}) {
  collect_matching_neighbors(storage, source, level, visited, matches, m, out, prefetch, prefetch);
}

// The neighbour collector of ACORN-1 (see layer_search.h for the concept),
// over a node test P (`SlotValueFilter` or a bitmap filter above). A
// non-matching entry point is marked visited and replaced by up to m
// matching nodes around it; it is never scored. P is a template parameter so
// that a bitmap predicate is inlined here: a two-hop expansion tests about
// (2M)² nodes per visited node, and an indirect call per test costs more
// than the test.
template <class P>
class AcornCollector {
 public:
  AcornCollector(const NodeStorage& storage, P filter, std::size_t m)
      : storage_(storage),
        filter_(std::move(filter)),
        m_(m),
        records_(storage.record_bytes().data()),
        slot_values_(records_),
        stride_(storage.record_stride()),
        len_(storage.len()),
        link_bytes_(storage.neighbors_offset() + storage.max_neighbors() * sizeof(std::uint32_t)) {
    if (slot_values_ != nullptr) slot_values_ += storage.record_slot_offset();
  }

  void prepare_entry_points(std::span<const std::uint32_t> entry_points, std::uint8_t level,
                            VisitedList& visited, NeighborList& out) {
    out.clear();
    for (const std::uint32_t ep : entry_points) {
      if (visited.contains(ep)) continue;
      visited.insert(ep);
      if (matches(ep)) {
        out.push_back(ep);
        continue;
      }
      collect_matching_neighbors(
          storage_, ep, level, visited, [this](std::uint32_t node) { return matches(node); }, m_,
          scratch_, [this](std::uint32_t node) { prefetch_first(node); },
          [this](std::uint32_t node) { prefetch_slot(node); });
      for (const std::uint32_t node : scratch_) {
        if (visited.contains(node)) continue;
        visited.insert(node);
        out.push_back(node);
      }
    }
  }

  void collect(std::uint32_t node, std::uint8_t level, const VisitedList& visited,
               NeighborList& out) const {
    collect_matching_neighbors(
        storage_, node, level, visited, [this](std::uint32_t id) { return matches(id); }, m_, out,
        [this](std::uint32_t id) { prefetch_first(id); },
        [this](std::uint32_t id) { prefetch_slot(id); });
  }

 private:
  bool matches(std::uint32_t node) const {
    if constexpr (P::READS_NODE_RECORD) {
      // The slot value straight from the node's record (what
      // `NodeStorage::slot` reads, without its call and bounds check).
      if (slot_values_ != nullptr && node < len_) {
        std::uint32_t value = 0;
        std::memcpy(&value, slot_values_ + static_cast<std::size_t>(node) * stride_, sizeof value);
        return filter_.value(value);
      }
    }
    return filter_.node(storage_, node);
  }
  // A first-hop neighbour that fails the test is passed through: its own
  // neighbour list (in its level-0 record) is read next. With a test over
  // compact arrays that list is the one cache miss left per neighbour, so
  // its loads are started for the whole list at once.
  void prefetch_first(std::uint32_t node) const {
    if constexpr (P::READS_NODE_RECORD) {
      prefetch_slot(node);
    } else {
      if (records_ == nullptr || node >= len_ || matches(node)) return;
      const std::uint8_t* record = records_ + static_cast<std::size_t>(node) * stride_;
      for (std::size_t offset = 0; offset < link_bytes_; offset += 64) {
        __builtin_prefetch(record + offset, 0, 1);
      }
    }
  }
  // A test that reads the node's record costs one cache miss per node; a
  // two-hop expansion tests about (2M)² nodes, so the reads are started
  // early. A test over compact arrays needs no such help.
  void prefetch_slot(std::uint32_t node) const {
    if constexpr (P::READS_NODE_RECORD) {
      if (node < len_) {
        __builtin_prefetch(slot_values_ + static_cast<std::size_t>(node) * stride_, 0, 1);
      }
    }
  }

  const NodeStorage& storage_;
  P filter_;
  std::size_t m_;
  const std::uint8_t* records_;      // node 0's level-0 record
  const std::uint8_t* slot_values_;  // node 0's slot value; node i's lies i·stride_ bytes on
  std::size_t stride_;
  std::size_t len_;
  std::size_t link_bytes_;  // count and level-0 neighbour list at the start of a record
  std::vector<std::uint32_t> scratch_;
};

// One ACORN-1 layer search at quantized precision where the graph has SQ8
// codes: up to result_limit (node id, comparison distance) pairs, nearest
// first, all matching. Preconditions: the query has the graph's dimension
// count and the entry points are node ids of the graph.
[[nodiscard]] Result<std::vector<LayerHit>, HNSWError> search_layer_with_filter(
    const HNSWIndex& index, std::span<const float> query,
    std::span<const std::uint32_t> entry_points, std::size_t ef, std::uint8_t level,
    std::size_t result_limit, NodePredicate predicate);

// The exact k nearest matching nodes: every node of the graph is tested,
// reachable or not, and only matching ones are measured, with the distances
// `search` uses (SQ8 codes where the graph has them). Ranked like `search`'s
// hits (distance, then node id) and reported the same way, so on a connected
// graph it returns what an ef = N search followed by the filter returns.
// Preconditions: the query passed `validate_search_params`.
[[nodiscard]] Result<std::vector<SearchResult>, HNSWError> exhaustive_filtered_scan(
    const HNSWIndex& index, std::span<const float> query, std::size_t k, NodePredicate predicate);

// At most k matching hits, nearest first, as `search` reports them (slot
// values and reported distances). Fewer than k when fewer match. The bitmap
// overloads give the same hits as a `NodePredicate` testing the same bitmap
// whenever their samples (1,000 nodes against 100) choose the same strategy.
[[nodiscard]] Result<std::vector<SearchResult>, HNSWError> search_with_filter(
    const HNSWIndex& index, std::span<const float> query, std::size_t k, std::size_t ef,
    NodePredicate predicate);
[[nodiscard]] Result<std::vector<SearchResult>, HNSWError> search_with_filter(
    const HNSWIndex& index, std::span<const float> query, std::size_t k, std::size_t ef,
    const FrozenBitsetFilter& filter);
[[nodiscard]] Result<std::vector<SearchResult>, HNSWError> search_with_filter(
    const HNSWIndex& index, std::span<const float> query, std::size_t k, std::size_t ef,
    const MutableBitsetFilter& filter);

}  // namespace quorvex::hnsw
